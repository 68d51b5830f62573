#pragma once

#include <QLoggingCategory>

namespace wispen {
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcUpdater)
} // namespace wispen
