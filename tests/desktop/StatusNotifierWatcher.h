#pragma once

#include <QDBusContext>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>

namespace wispen::test {

// A desktop's tray host as far as Qt asks for one: a StatusNotifierWatcher on the session bus
// that records the items registering with it (and when, on `clock` if one is given).
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // (the registering connection, the service or path it named)
    QList<QPair<QString, QString>> registrations;
    const QElapsedTimer* clock = nullptr;
    qint64 firstRegisteredAt = -1; // on `clock`

    // Exports the watcher and takes its well-known name; false when either fails.
    bool start();

    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
};

} // namespace wispen::test
