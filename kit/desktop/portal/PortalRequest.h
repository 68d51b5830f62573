#pragma once

#include "async/Cancellation.h"
#include "async/Result.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace wispen::portal {

inline constexpr auto kService = "org.freedesktop.portal.Desktop";
inline constexpr auto kPath = "/org/freedesktop/portal/desktop";

// Calls a method of xdg-desktop-portal that answers through a Request object and awaits that
// answer. The last of `arguments` must be the call's options map; a fresh "handle_token" is put
// into it. The result is the Response's results on success (response 0); an Error with code 1
// when the user cancelled, 2 for any other end (and for a cancelled `token`).
QCoro::Task<Result<QVariantMap>> request(QDBusConnection bus,
                                         QString interface,
                                         QString method,
                                         QVariantList arguments,
                                         CancellationToken token = {});

// The value of the portal interface's "version" property, or 0 when the interface is missing.
// Blocks for at most `timeoutMs`.
uint interfaceVersion(QDBusConnection bus, const QString& interface, int timeoutMs = 500);

// True in a Wayland session (XDG_SESSION_TYPE or WAYLAND_DISPLAY).
bool isWaylandSession();

} // namespace wispen::portal
