#pragma once

#include <QLoggingCategory>

namespace wispen {
// The windows belong to the application shell: their lines share its category.
Q_DECLARE_LOGGING_CATEGORY(lcWindows)
} // namespace wispen
