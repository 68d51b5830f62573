#include "context/FrontWindowInfo.h"

#include "context/Logging.h"
#include "context/x11/X11Desktop.h"

namespace wispen {

std::optional<FrontWindowInfo> FrontWindowInfo::pick(std::int32_t pid,
                                                     const std::vector<Candidate>& windows) {
    for (const Candidate& window : windows) {
        if (!window.ownerPID || *window.ownerPID != pid || window.layer != 0 ||
            !window.windowNumber || !window.x || !window.y || !window.width || !window.height) {
            continue;
        }
        if (*window.width > 200 && *window.height > 200) {
            return FrontWindowInfo{*window.windowNumber,
                                   *window.ownerPID,
                                   QRectF(*window.x, *window.y, *window.width, *window.height)};
        }
    }
    return std::nullopt;
}

std::optional<FrontWindowInfo> FrontWindowInfo::current() {
    x11::Desktop desktop;
    if (!desktop.isOpen()) {
        qCWarning(lcFrontWindow, "No frontmost application");
        return std::nullopt;
    }
    return desktop.frontWindow();
}

} // namespace wispen
