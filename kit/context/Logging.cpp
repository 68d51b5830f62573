#include "context/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcScreenshot, "wispen.screenshot")
Q_LOGGING_CATEGORY(lcFrontWindow, "wispen.front-window")
Q_LOGGING_CATEGORY(lcBrowserUrl, "wispen.browser-url")
} // namespace wispen
