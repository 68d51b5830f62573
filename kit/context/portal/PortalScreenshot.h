#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDBusConnection>

#include <optional>

namespace wispen::portal {

// The whole screen through the Screenshot portal (non-interactive; the desktop may ask the user
// once), as JPEG at quality 70. The portal's PNG file is read, encoded on the background pool and
// deleted. Absent on failure (logged as "Capture failed: …").
QCoro::Task<std::optional<QByteArray>>
captureScreen(QDBusConnection bus = QDBusConnection::sessionBus(), bool interactive = false);

// Whether the session bus offers the Screenshot portal.
bool hasScreenshotPortal(QDBusConnection bus = QDBusConnection::sessionBus());

} // namespace wispen::portal
