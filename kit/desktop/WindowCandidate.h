#pragma once

#include <cstdint>
#include <optional>

namespace wispen {

// One entry of the desktop's window list as the window manager describes it; missing facts stay
// empty. Bounds are in screen pixels.
struct WindowCandidate {
    std::optional<std::uint32_t> windowNumber;
    std::optional<std::int32_t> ownerPID;
    int layer = 0; // 0: normal application windows; docks, panels, menus, "above" windows: >0
    std::optional<double> x, y, width, height;
};

} // namespace wispen
