#include "context/FrontWindowInfo.h"

#include "context/Logging.h"
#include "desktop/x11/X11Desktop.h"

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
    return on(desktop);
}

std::optional<FrontWindowInfo> FrontWindowInfo::on(x11::Desktop& desktop) {
    const auto app = desktop.activeApplication();
    if (!app) {
        qCWarning(lcFrontWindow, "No frontmost application");
        return std::nullopt;
    }
    const auto windows = desktop.windowsFrontToBack();
    if (!windows) {
        qCWarning(lcFrontWindow, "_NET_CLIENT_LIST_STACKING returned nil");
        return std::nullopt;
    }
    return pick(app->pid, *windows);
}

} // namespace wispen
