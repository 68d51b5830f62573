#pragma once

#include "desktop/WindowCandidate.h"

#include <QRectF>

#include <cstdint>
#include <optional>
#include <vector>

namespace wispen {

namespace x11 {
class Desktop;
}

// The frontmost application's main window: the first normal, visible window of the active
// window's process, front to back, larger than 200 × 200. Bounds are in screen pixels.
struct FrontWindowInfo {
    std::uint32_t windowNumber = 0;
    std::int32_t ownerPID = 0;
    QRectF bounds;

    bool operator==(const FrontWindowInfo&) const = default;

    // Reads the desktop (EWMH on X11). Absent when there is no active application, no window
    // list, or no window of the application qualifies. Blocking; safe on any thread.
    static std::optional<FrontWindowInfo> current();

    using Candidate = WindowCandidate;

    // The same lookup over an open X11 connection, with its log lines.
    static std::optional<FrontWindowInfo> on(x11::Desktop& desktop);

    // The window choice over a front-to-back list for the process `pid`.
    static std::optional<FrontWindowInfo> pick(std::int32_t pid,
                                               const std::vector<Candidate>& windows);
};

} // namespace wispen
