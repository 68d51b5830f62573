#include "update/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcUpdate, "wispen.update")
} // namespace wispen
