#pragma once

#include <QString>

#include <optional>

namespace wispen::overlayformat {

// "42s" below a minute, else "1m 5s".
QString elapsed(qint64 seconds);
// "just now" below a minute, "1 min ago" below two, else whole minutes: "180 min ago".
QString relativeTime(qint64 seconds);
// "Worked for 1m 5s", then " · 3 Tool Calls" (" Tool Call" for one) when there were steps.
QString completed(qint64 seconds, int steps);
// The send button: "3s · ⏎ Send" while a countdown of at least 1 runs, else "⏎ Send".
QString sendLabel(int countdown);
// A data URL an Image shows for a base64 JPEG; empty for none.
QString screenshotSource(const std::optional<QString>& base64);

} // namespace wispen::overlayformat
