#include "voice/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcSystemSpeech, "wispen.system-speech")
} // namespace wispen
