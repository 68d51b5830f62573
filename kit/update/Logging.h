#pragma once

#include <QLoggingCategory>

namespace wispen {
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
} // namespace wispen
