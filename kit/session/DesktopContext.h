#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace wispen {

// What a dictation takes from the desktop at key-down and plays at send. The application wires
// the real captures and sounds; headless runs and tests give their own.
struct DesktopContext {
    // JPEG of the active window (true) or of the whole screen (false); nothing on failure.
    std::function<QCoro::Task<std::optional<QByteArray>>(bool activeWindowOnly)> captureScreenshot;
    // The URL of the page in the frontmost browser, if any.
    std::function<QCoro::Task<std::optional<QString>>()> captureBrowserURL;
    // Plays a named system sound; returns at once.
    std::function<void(const QString& name)> playSound;
};

} // namespace wispen
