#pragma once

#include "async/AsyncQueue.h"
#include "async/TaskHandle.h"

#include <QDBusAbstractAdaptor>
#include <QObject>
#include <QString>

namespace wispen {

class GatewayClient;
class SessionCoordinator;

inline constexpr auto kBusService = "org.wispen.Wispen";
inline constexpr auto kBusPath = "/org/wispen/Wispen";
inline constexpr auto kBusInterface = "org.wispen.Wispen";

// The running instance on the session bus, for compositor key bindings and status bars:
// push-to-talk commands in, the dictation's status out. Commands run one after another, each
// awaited before the next, like the key monitor's events.
class SessionBus : public QObject {
    Q_OBJECT

public:
    enum class Command { Begin, BeginShift, BeginControl, BeginShiftControl, End, Cancel, Toggle };

    SessionBus(SessionCoordinator& coordinator, GatewayClient& gateway, QObject* parent = nullptr);
    ~SessionBus() override;
    Q_DISABLE_COPY_MOVE(SessionBus)

    // Claims the bus name and exports the object; false (with the reason) when another instance
    // holds the name or there is no session bus.
    bool registerOnBus(QString* error = nullptr);

    void post(Command command);

    QString phase() const;
    QString connectionState() const;
    QString transcript() const;
    QString response() const;

Q_SIGNALS:
    // One of the four status values changed.
    void statusChanged();

private:
    QCoro::Task<> runCommands(CancellationToken token);
    void publishStatus();

    SessionCoordinator& m_coordinator;
    GatewayClient& m_gateway;
    AsyncQueue<Command> m_commands;
    TaskHandle m_commandTask;
    QStringList m_lastStatus;
};

// The D-Bus face of SessionBus (interface org.wispen.Wispen).
class SessionBusAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.wispen.Wispen")
    Q_PROPERTY(QString Phase READ phase)
    Q_PROPERTY(QString ConnectionState READ connectionState)
    Q_PROPERTY(QString Transcript READ transcript)
    Q_PROPERTY(QString Response READ response)

public:
    explicit SessionBusAdaptor(SessionBus* bus);

    QString phase() const { return m_bus->phase(); }
    QString connectionState() const { return m_bus->connectionState(); }
    QString transcript() const { return m_bus->transcript(); }
    QString response() const { return m_bus->response(); }

public Q_SLOTS:
    void Begin(bool withShift, bool withControl);
    void End();
    void Cancel();
    void Toggle();

private:
    void emitPropertiesChanged();

    SessionBus* m_bus;
};

} // namespace wispen
