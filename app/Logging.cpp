#include "Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcApp, "wispen.app")
Q_LOGGING_CATEGORY(lcUpdater, "wispen.updater")
} // namespace wispen
