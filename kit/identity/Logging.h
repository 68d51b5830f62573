#pragma once

#include <QLoggingCategory>

namespace wispen {
Q_DECLARE_LOGGING_CATEGORY(lcDeviceIdentity)
} // namespace wispen
