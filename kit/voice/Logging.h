#pragma once

#include <QLoggingCategory>

namespace wispen {
Q_DECLARE_LOGGING_CATEGORY(lcParakeet)
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
Q_DECLARE_LOGGING_CATEGORY(lcSystemSpeech)
} // namespace wispen
