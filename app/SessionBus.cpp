#include "SessionBus.h"

#include "Logging.h"
#include "session/DictationStatus.h"
#include "session/SessionCommandQueue.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace wispen {

namespace {

// "process 1234 owns org.wispen.Wispen on the session bus", as far as the bus tells.
QString describeOwner(QDBusConnection& bus) {
    const QString service = QString::fromLatin1(kBusService);
    QString owner = QStringLiteral("another process");
    if (QDBusConnectionInterface* names = bus.interface()) {
        const QDBusReply<uint> pid = names->servicePid(service);
        if (pid.isValid() && pid.value() != 0) {
            owner = QStringLiteral("process %1").arg(pid.value());
        }
    }
    return QStringLiteral("%1 owns %2 on the session bus").arg(owner, service);
}

} // namespace

QDBusMessage callRunningInstance(const QDBusMessage& call) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return call.createErrorReply(
            QDBusError::Disconnected,
            QStringLiteral("no session bus (%1)").arg(bus.lastError().message()));
    }
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ErrorMessage) {
        return reply;
    }
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return call.createErrorReply(
            name,
            QStringLiteral("Wispen is not running (nothing owns %1 on the session bus); start it "
                           "with 'wispen'")
                .arg(QString::fromLatin1(kBusService)));
    }
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
        return call.createErrorReply(name,
                                     QStringLiteral("Wispen does not answer on the session bus: %1")
                                         .arg(reply.errorMessage()));
    }
    return reply;
}

SessionBus::SessionBus(DictationStatusMonitor& status,
                       SessionCommandQueue& commands,
                       QObject* parent)
    : QObject(parent)
    , m_status(status)
    , m_commands(commands) {
    new SessionBusAdaptor(this);
}

SessionBus::~SessionBus() {
    if (m_registered) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QString::fromLatin1(kBusService));
        bus.unregisterObject(QString::fromLatin1(kBusPath));
    }
}

std::optional<QString> SessionBus::runningInstance() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names || !names->isServiceRegistered(QString::fromLatin1(kBusService)).value()) {
        return std::nullopt;
    }
    return describeOwner(bus);
}

SessionBus::Registration SessionBus::registerOnBus(QString* error) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const auto fail = [&](Registration outcome, const QString& reason) {
        if (error) {
            *error = reason;
        }
        return outcome;
    };
    if (!bus.isConnected()) {
        return fail(Registration::NoBus,
                    QStringLiteral("no session bus: %1").arg(bus.lastError().message()));
    }
    const QString service = QString::fromLatin1(kBusService);
    if (!bus.registerObject(QString::fromLatin1(kBusPath), this, QDBusConnection::ExportAdaptors)) {
        return fail(Registration::NoBus, bus.lastError().message());
    }
    if (!bus.registerService(service)) {
        bus.unregisterObject(QString::fromLatin1(kBusPath));
        return fail(Registration::NameTaken, describeOwner(bus));
    }
    m_registered = true;
    return Registration::Registered;
}

SessionBusAdaptor::SessionBusAdaptor(SessionBus* bus)
    : QDBusAbstractAdaptor(bus)
    , m_bus(bus) {
    setAutoRelaySignals(false);
    connect(&bus->status(),
            &DictationStatusMonitor::statusChanged,
            this,
            &SessionBusAdaptor::emitPropertiesChanged);
}

QString SessionBusAdaptor::phase() const {
    return m_bus->status().status().phase;
}

QString SessionBusAdaptor::connectionState() const {
    return m_bus->status().status().connectionState;
}

QString SessionBusAdaptor::transcript() const {
    return m_bus->status().status().transcript;
}

QString SessionBusAdaptor::response() const {
    return m_bus->status().status().response;
}

void SessionBusAdaptor::Begin(bool withShift, bool withControl) {
    m_bus->commands().post(beginCommand(withShift, withControl));
}

void SessionBusAdaptor::End() {
    m_bus->commands().post(SessionCommand::End);
}

void SessionBusAdaptor::Cancel() {
    m_bus->commands().post(SessionCommand::Cancel);
}

void SessionBusAdaptor::Toggle() {
    m_bus->commands().post(SessionCommand::Toggle);
}

void SessionBusAdaptor::ShowSettings() {
    Q_EMIT m_bus->showSettingsRequested();
}

void SessionBusAdaptor::Resend() {
    m_bus->commands().post(SessionCommand::Resend);
}

void SessionBusAdaptor::emitPropertiesChanged() {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kBusPath),
                                   QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    const DictationStatus& status = m_bus->status().status();
    const QVariantMap changed{{QStringLiteral("Phase"), status.phase},
                              {QStringLiteral("ConnectionState"), status.connectionState},
                              {QStringLiteral("Transcript"), status.transcript},
                              {QStringLiteral("Response"), status.response}};
    signal << QString::fromLatin1(kBusInterface) << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

} // namespace wispen
