#include "session/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcSession, "wispen.session")
} // namespace wispen
