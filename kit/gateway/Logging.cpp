#include "gateway/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcGateway, "wispen.gateway")
} // namespace wispen
