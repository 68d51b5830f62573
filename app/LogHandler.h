#pragma once

#include <functional>

namespace wispen {

// Sends log lines to the systemd journal when stderr is connected to it (a user service, a
// desktop session started by systemd), else writes them to stderr. Debug lines are off unless
// QT_LOGGING_RULES turns them on. Wispen's own lines are also kept for bug reports (LogRing).
void installLogHandler();

// Called after each warning (or worse) has been written, on the thread that logged it; empty
// removes it. For the moments when the toolkit logs and then ends the process.
void setWarningHook(std::function<void()> hook);

} // namespace wispen
