#pragma once

namespace wispen {

// Sends log lines to the systemd journal when stderr is connected to it (a user service, a
// desktop session started by systemd), else writes them to stderr. Debug lines are off unless
// QT_LOGGING_RULES turns them on. Wispen's own lines are also kept for bug reports (LogRing).
void installLogHandler();

} // namespace wispen
