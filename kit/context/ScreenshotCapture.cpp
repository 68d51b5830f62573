#include "context/ScreenshotCapture.h"

#include "async/Background.h"
#include "context/FrontWindowInfo.h"
#include "context/Logging.h"
#include "context/Permissions.h"
#include "context/portal/PortalScreenshot.h"
#include "desktop/portal/PortalRequest.h"
#include "desktop/x11/X11Desktop.h"

#include <turbojpeg.h>

namespace wispen::ScreenshotCapture {

namespace {

constexpr int kQuality = 70;

OverlayHider& hider() {
    static OverlayHider s_hider;
    return s_hider;
}

std::optional<QByteArray> grabX11(bool activeWindowOnly) {
    x11::Desktop desktop;
    if (!desktop.isOpen()) {
        qCWarning(lcScreenshot, "Capture failed: %s", qPrintable(desktop.errorString()));
        return std::nullopt;
    }
    QRect area;
    if (activeWindowOnly) {
        if (const auto window = FrontWindowInfo::on(desktop)) {
            area = window->bounds.toRect();
        }
    }
    if (area.isEmpty()) {
        area = desktop.firstMonitor();
    }
    if (area.isEmpty()) {
        return std::nullopt;
    }
    QString error;
    const auto image = desktop.grab(area, &error);
    if (!image) {
        qCWarning(lcScreenshot, "Capture failed: %s", qPrintable(error));
        return std::nullopt;
    }
    return encodeJpeg(image->pixels, image->width, image->height, image->stride, image->bgrx);
}

} // namespace

void setOverlayHider(OverlayHider newHider) {
    hider() = std::move(newHider);
}

std::optional<QByteArray>
encodeJpeg(const QByteArray& pixels, int width, int height, int stride, bool bgrx) {
    if (width <= 0 || height <= 0 || pixels.size() < qsizetype(stride) * height) {
        return std::nullopt;
    }
    tjhandle handle = tjInitCompress();
    if (!handle) {
        return std::nullopt;
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle,
                               reinterpret_cast<const unsigned char*>(pixels.constData()),
                               width,
                               stride,
                               height,
                               bgrx ? TJPF_BGRX : TJPF_XRGB,
                               &jpeg,
                               &size,
                               TJSAMP_420,
                               kQuality,
                               TJFLAG_FASTDCT);
    std::optional<QByteArray> out;
    if (rc == 0 && jpeg && size > 0) {
        out = QByteArray(reinterpret_cast<const char*>(jpeg), qsizetype(size));
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

QCoro::Task<std::optional<QByteArray>> capture(bool activeWindowOnly) {
    const OverlayHider hide = hider();
    if (hide) {
        co_await hide(true);
    }
    std::optional<QByteArray> jpeg;
    if (portal::isWaylandSession()) {
        // The portal gives the whole screen only; the window lookup cannot see native windows.
        jpeg = co_await portal::captureScreen();
        if (jpeg) {
            Permissions::noteScreenCaptureSucceeded();
        }
    } else {
        jpeg = co_await runInBackground([activeWindowOnly] { return grabX11(activeWindowOnly); });
    }
    if (hide) {
        co_await hide(false);
    }
    co_return jpeg;
}

} // namespace wispen::ScreenshotCapture
