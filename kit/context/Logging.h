#pragma once

#include <QLoggingCategory>

namespace wispen {
Q_DECLARE_LOGGING_CATEGORY(lcScreenshot)
Q_DECLARE_LOGGING_CATEGORY(lcFrontWindow)
Q_DECLARE_LOGGING_CATEGORY(lcBrowserUrl)
} // namespace wispen
