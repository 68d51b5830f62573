#include "settings/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcSettings, "wispen.settings")
} // namespace wispen
