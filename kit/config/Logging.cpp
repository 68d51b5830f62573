#include "config/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcConfig, "wispen.config")
} // namespace wispen
