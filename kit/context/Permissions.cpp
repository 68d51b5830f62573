#include "context/Permissions.h"

#include "async/Background.h"
#include "context/portal/PortalScreenshot.h"
#include "desktop/portal/PortalRequest.h"
#include "desktop/x11/X11Desktop.h"
#include "input/KeyCodes.h"
#include "input/Logging.h"
#include "input/evdev/EvdevKeySource.h"
#include "input/portal/PortalKeySource.h"
#include "input/xinput2/XInput2KeySource.h"
#include "voice/pulse/PulseProbe.h"

#include <QDBusConnection>

#include <atomic>
#include <memory>

namespace wispen {

namespace {
std::atomic<bool> s_screenCaptureSucceeded{false};
} // namespace

QString toString(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::Granted:
        return QStringLiteral("granted");
    case PermissionStatus::Denied:
        return QStringLiteral("denied");
    case PermissionStatus::NotDetermined:
        return QStringLiteral("notDetermined");
    }
    return QStringLiteral("notDetermined");
}

namespace Permissions {

PermissionStatus microphoneStatus(const PulseProbe& probe) {
    switch (probe.server) {
    case PulseProbe::Server::Reachable:
        return probe.inputSources > 0 ? PermissionStatus::Granted : PermissionStatus::Denied;
    case PulseProbe::Server::Refused:
        return PermissionStatus::Denied;
    case PulseProbe::Server::Unreachable:
        break;
    }
    return PermissionStatus::NotDetermined;
}

QCoro::Task<PermissionStatus> microphoneStatus() {
    const PulseProbe probe = co_await runInBackground([] { return PulseProbe::run(); });
    co_return microphoneStatus(probe);
}

QCoro::Task<PermissionStatus> requestMicrophone() {
    co_return co_await microphoneStatus();
}

PermissionStatus accessibilityStatus() {
    if (!portal::isWaylandSession()) {
        return XInput2KeySource::isAvailable() || EvdevKeySource::isAvailable()
                   ? PermissionStatus::Granted
                   : PermissionStatus::Denied;
    }
    if (PortalKeySource::hasBoundShortcuts() || EvdevKeySource::isAvailable()) {
        return PermissionStatus::Granted;
    }
    // The portal binds the shortcut when push-to-talk starts (the desktop may ask then): until
    // it did or refused, access is not known yet.
    return PortalKeySource::isAvailable() && !PortalKeySource::wasRefused()
               ? PermissionStatus::NotDetermined
               : PermissionStatus::Denied;
}

QCoro::Task<> requestAccessibility() {
    if (portal::isWaylandSession() && PortalKeySource::isAvailable()) {
        // A session of its own, kept until the next request: closing it would drop the binding
        // on some desktops before the user has seen the dialog.
        static std::unique_ptr<PortalKeySource> s_binder;
        s_binder = std::make_unique<PortalKeySource>();
        s_binder->start(keys::kRightSuper);
        co_return;
    }
    qCInfo(lcKeys,
           "Keyboard access needs read access to /dev/input on this desktop: add the user to the "
           "input group (sudo usermod -aG input $USER) and log in again");
    co_return;
}

PermissionStatus screenCaptureStatus() {
    if (!portal::isWaylandSession()) {
        return PermissionStatus::Granted;
    }
    return s_screenCaptureSucceeded ? PermissionStatus::Granted : PermissionStatus::NotDetermined;
}

bool checkScreenCapture() {
    return screenCaptureStatus() == PermissionStatus::Granted;
}

QCoro::Task<> requestScreenCapture() {
    if (!portal::isWaylandSession()) {
        co_return;
    }
    if (co_await portal::captureScreen(QDBusConnection::sessionBus(), true)) {
        noteScreenCaptureSucceeded();
    }
}

QCoro::Task<> warmScreenCapture() {
    if (portal::isWaylandSession()) {
        co_await runInBackground([] { return portal::hasScreenshotPortal(); });
        co_return;
    }
    co_await runInBackground([] {
        x11::Desktop desktop;
        return desktop.firstMonitor();
    });
}

void noteScreenCaptureSucceeded() {
    s_screenCaptureSucceeded = true;
}

} // namespace Permissions

} // namespace wispen
