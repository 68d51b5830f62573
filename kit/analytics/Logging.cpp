#include "analytics/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcAnalytics, "wispen.analytics")
} // namespace wispen
