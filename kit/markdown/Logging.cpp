#include "markdown/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcMarkdown, "wispen.markdown")
} // namespace wispen
