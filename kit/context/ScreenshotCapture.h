#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace wispen {

// Takes the picture that goes with a dictation: the frontmost application's main window, or the
// first screen, as JPEG (quality 70) in device pixels. On X11 the pixels come from the X server; on
// Wayland from the desktop portal's Screenshot (always the whole screen).
namespace ScreenshotCapture {

// JPEG bytes, or absent on any failure (logged). The grab and the encoding run on the background
// pool; the caller awaits on the main thread.
QCoro::Task<std::optional<QByteArray>> capture(bool activeWindowOnly);

// The overlay must not be in the picture. The application installs a hook that hides its overlay
// window: capture() awaits hook(true) before the grab and hook(false) after it, on the main
// thread. The hook should return once the window is really gone from the screen (unmapped and
// the X server synced), so the grab does not see it. Without a hook nothing is hidden.
using OverlayHider = std::function<QCoro::Task<>(bool hidden)>;
void setOverlayHider(OverlayHider hider);

// JPEG at quality 70 of 32-bit pixels (B,G,R,X when `bgrx`, else X,R,G,B); absent when the
// encoder fails.
std::optional<QByteArray>
encodeJpeg(const QByteArray& pixels, int width, int height, int stride, bool bgrx);

} // namespace ScreenshotCapture

} // namespace wispen
