#include "voice/Logging.h"

namespace wispen {
Q_LOGGING_CATEGORY(lcParakeet, "wispen.parakeet")
Q_LOGGING_CATEGORY(lcSpeech, "wispen.speech")
Q_LOGGING_CATEGORY(lcSystemSpeech, "wispen.system-speech")
} // namespace wispen
