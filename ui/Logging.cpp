#include "Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcWindows, "wispen.app")
} // namespace wispen
