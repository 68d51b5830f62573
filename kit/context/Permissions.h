#pragma once

#include <QCoro/QCoroTask>

namespace wispen {

enum class PermissionStatus { Granted, Denied, NotDetermined };

struct PulseProbe;

// The one place that reads and requests what the application needs from the desktop. Each
// check talks to a desktop service, so it runs off the main thread and is awaited.
namespace Permissions {

// Granted: the audio server answers and has an input. Denied: it answers but has no input, or
// refuses this user. Not determined: no audio server.
QCoro::Task<PermissionStatus> microphoneStatus();
// The audio server shows no prompt: asking again reads the status afresh.
QCoro::Task<PermissionStatus> requestMicrophone();
PermissionStatus microphoneStatus(const PulseProbe& probe);

} // namespace Permissions

} // namespace wispen
