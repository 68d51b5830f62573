#include "input/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcKeys, "wispen.keys")
} // namespace wispen
