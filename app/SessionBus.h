#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace wispen {

class DictationStatusMonitor;
class SessionCommandQueue;

inline constexpr auto kBusService = "org.wispen.Wispen";
inline constexpr auto kBusPath = "/org/wispen/Wispen";
inline constexpr auto kBusInterface = "org.wispen.Wispen";

// Calls the running instance on the session bus; on failure the reply is an error message whose
// text says why in the user's terms (no session bus, no instance running, no answer).
QDBusMessage callRunningInstance(const QDBusMessage& call);

// The running instance on the session bus, for compositor key bindings and status bars:
// push-to-talk commands in (to the same queue as the key's), the dictation's status out.
class SessionBus : public QObject {
    Q_OBJECT

public:
    enum class Registration { Registered, NameTaken, NoBus };

    SessionBus(DictationStatusMonitor& status,
               SessionCommandQueue& commands,
               QObject* parent = nullptr);
    ~SessionBus() override;
    Q_DISABLE_COPY_MOVE(SessionBus)

    // Claims the bus name and exports the object. NameTaken when another instance holds the name
    // (the error names it), NoBus when there is no session bus to register on.
    Registration registerOnBus(QString* error = nullptr);

    // When another process holds the bus name: who ("process 1234 owns org.wispen.Wispen on the
    // session bus").
    static std::optional<QString> runningInstance();

    SessionCommandQueue& commands() const { return m_commands; }
    const DictationStatusMonitor& status() const { return m_status; }

Q_SIGNALS:
    // `wispen` was started again while this instance runs: it asks for the settings window.
    void showSettingsRequested();

private:
    DictationStatusMonitor& m_status;
    SessionCommandQueue& m_commands;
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

    QString phase() const;
    QString connectionState() const;
    QString transcript() const;
    QString response() const;

public Q_SLOTS:
    void Begin(bool withShift, bool withControl);
    void End();
    void Cancel();
    void Toggle();
    void ShowSettings();
    // Sends again the message a lost gateway connection kept back.
    void Resend();

private:
    void emitPropertiesChanged();

    SessionBus* m_bus;
};

} // namespace wispen
