#include "StatusNotifierWatcher.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace wispen::test {

bool StatusNotifierWatcher::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"),
                              this,
                              QDBusConnection::ExportAllSlots |
                                  QDBusConnection::ExportAllProperties |
                                  QDBusConnection::ExportAllSignals) &&
           bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

QStringList StatusNotifierWatcher::items() const {
    QStringList names;
    for (const auto& registration : registrations) {
        names << registration.second;
    }
    return names;
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
    if (registrations.isEmpty() && clock) {
        firstRegisteredAt = clock->elapsed();
    }
    registrations.append({message().service(), service});
    Q_EMIT StatusNotifierItemRegistered(service);
}

} // namespace wispen::test
