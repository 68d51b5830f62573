#include "identity/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcDeviceIdentity, "wispen.device-identity")
} // namespace wispen
