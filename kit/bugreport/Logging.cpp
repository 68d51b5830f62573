/*
 * Defines the "wispen.bug-report" logging category that JournalLog reports through.
 */
#include "bugreport/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcBugReport, "wispen.bug-report")
} // namespace wispen
