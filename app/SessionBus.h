#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace wispen {

class GatewayClient;
class SessionCoordinator;

inline constexpr auto kBusService = "org.wispen.Wispen";
inline constexpr auto kBusPath = "/org/wispen/Wispen";
inline constexpr auto kBusInterface = "org.wispen.Wispen";

// Calls the running instance on the session bus; on failure the reply is an error message whose
// text says why in the user's terms (no session bus, no instance running, no answer).
QDBusMessage callRunningInstance(const QDBusMessage& call);

// The running instance on the session bus, for compositor key bindings and status bars:
// push-to-talk commands in, the dictation's status out. Commands go to the sink, which runs them
// one after another in the same order as the key monitor's events.
class SessionBus : public QObject {
    Q_OBJECT

public:
    enum class Command { Begin, BeginShift, BeginControl, BeginShiftControl, End, Cancel, Toggle };
    enum class Registration { Registered, NameTaken, NoBus };
    using CommandSink = std::function<void(Command)>;

    // The status follows the coordinator from attach() on (the application makes it on first
    // use); until then it reads idle.
    SessionBus(GatewayClient& gateway, CommandSink sink, QObject* parent = nullptr);
    ~SessionBus() override;
    Q_DISABLE_COPY_MOVE(SessionBus)

    // Claims the bus name and exports the object. NameTaken when another instance holds the name
    // (the error names it), NoBus when there is no session bus to register on.
    Registration registerOnBus(QString* error = nullptr);

    // When another process holds the bus name: who ("process 1234 owns org.wispen.Wispen on the
    // session bus").
    static std::optional<QString> runningInstance();

    // Starts following the coordinator's status.
    void attach(SessionCoordinator& coordinator);

    void post(Command command);

    QString phase() const;
    QString connectionState() const;
    QString transcript() const;
    QString response() const;

Q_SIGNALS:
    // One of the four status values changed.
    void statusChanged();

private:
    void publishStatus();

    QPointer<SessionCoordinator> m_coordinator;
    GatewayClient& m_gateway;
    CommandSink m_sink;
    QStringList m_lastStatus;
    bool m_registered = false;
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
