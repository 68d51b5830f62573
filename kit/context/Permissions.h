#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace wispen {

enum class PermissionStatus { Granted, Denied, NotDetermined };

struct PulseProbe;

// "granted", "denied", "notDetermined".
QString toString(PermissionStatus status);

// The one place that reads and requests what the application needs from the desktop.
namespace Permissions {

// Granted: the audio server answers and has an input. Denied: it answers but has no input, or
// refuses this user. Not determined: no audio server. Talks to the audio server, so it runs off
// the main thread and is awaited.
QCoro::Task<PermissionStatus> microphoneStatus();
// The audio server shows no prompt: asking again reads the status afresh.
QCoro::Task<PermissionStatus> requestMicrophone();
PermissionStatus microphoneStatus(const PulseProbe& probe);

// Keyboard access: granted when a key source can see keys pressed in other programs (an X11
// session; on Wayland a bound GlobalShortcuts portal shortcut or readable input devices). Not
// determined on Wayland while the portal has not bound the shortcut yet (nor refused it).
PermissionStatus accessibilityStatus();
// On Wayland with the GlobalShortcuts portal: opens the desktop's dialog to bind the push-to-talk
// shortcut. Otherwise logs how to get read access to the input devices. The answer is not awaited
// beyond the dialog; read accessibilityStatus() again afterwards.
QCoro::Task<> requestAccessibility();

// Screen capture: always granted on X11; on Wayland notDetermined until a portal capture has
// succeeded once in this process (never denied).
PermissionStatus screenCaptureStatus();
bool checkScreenCapture();
// On Wayland: one interactive portal screenshot (the desktop asks the user), discarded.
QCoro::Task<> requestScreenCapture();
// Prepares the capture path once (X11: opens the display and reads the monitors; Wayland: looks
// for the portal); the result and any error are dropped.
QCoro::Task<> warmScreenCapture();

// Called by the capture when a portal screenshot succeeded.
void noteScreenCaptureSucceeded();

} // namespace Permissions

} // namespace wispen
