#include "SessionBus.h"

#include "Logging.h"
#include "gateway/GatewayClient.h"
#include "session/SessionCoordinator.h"
#include "session/SpeechInput.h"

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

SessionBus::SessionBus(GatewayClient& gateway, CommandSink sink, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_sink(std::move(sink)) {
    connect(&m_gateway, &GatewayClient::stateChanged, this, &SessionBus::publishStatus);
    new SessionBusAdaptor(this);
}

void SessionBus::attach(SessionCoordinator& coordinator) {
    if (m_coordinator == &coordinator) {
        return;
    }
    m_coordinator = &coordinator;
    for (auto signal : {&SessionCoordinator::phaseChanged,
                        &SessionCoordinator::responseStateChanged,
                        &SessionCoordinator::sentTranscriptChanged,
                        &SessionCoordinator::editedTranscriptChanged}) {
        connect(&coordinator, signal, this, &SessionBus::publishStatus);
    }
    connect(
        &coordinator.speech(), &SpeechInput::transcriptChanged, this, &SessionBus::publishStatus);
    publishStatus();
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

void SessionBus::post(Command command) {
    m_sink(command);
}

QString SessionBus::phase() const {
    return toString(m_coordinator ? m_coordinator->phase() : SessionPhase::Idle);
}

QString SessionBus::connectionState() const {
    return m_gateway.state().description();
}

QString SessionBus::transcript() const {
    if (!m_coordinator) {
        return {};
    }
    if (const auto sent = m_coordinator->sentTranscript()) {
        return *sent;
    }
    return m_coordinator->currentTranscript();
}

QString SessionBus::response() const {
    if (!m_coordinator) {
        return {};
    }
    const ResponseState state = m_coordinator->responseState();
    switch (state.kind) {
    case ResponseState::Kind::Received:
        return state.text;
    case ResponseState::Kind::Error:
        return QStringLiteral("error: ") + state.text;
    case ResponseState::Kind::Waiting:
    case ResponseState::Kind::Idle:
        break;
    }
    return {};
}

void SessionBus::publishStatus() {
    const QStringList status{phase(), connectionState(), transcript(), response()};
    if (status != m_lastStatus) {
        m_lastStatus = status;
        Q_EMIT statusChanged();
    }
}

SessionBusAdaptor::SessionBusAdaptor(SessionBus* bus)
    : QDBusAbstractAdaptor(bus)
    , m_bus(bus) {
    setAutoRelaySignals(false);
    connect(bus, &SessionBus::statusChanged, this, &SessionBusAdaptor::emitPropertiesChanged);
}

void SessionBusAdaptor::Begin(bool withShift, bool withControl) {
    using Command = SessionBus::Command;
    m_bus->post(withShift ? (withControl ? Command::BeginShiftControl : Command::BeginShift)
                          : (withControl ? Command::BeginControl : Command::Begin));
}

void SessionBusAdaptor::End() {
    m_bus->post(SessionBus::Command::End);
}

void SessionBusAdaptor::Cancel() {
    m_bus->post(SessionBus::Command::Cancel);
}

void SessionBusAdaptor::Toggle() {
    m_bus->post(SessionBus::Command::Toggle);
}

void SessionBusAdaptor::emitPropertiesChanged() {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kBusPath),
                                   QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    const QVariantMap changed{{QStringLiteral("Phase"), phase()},
                              {QStringLiteral("ConnectionState"), connectionState()},
                              {QStringLiteral("Transcript"), transcript()},
                              {QStringLiteral("Response"), response()}};
    signal << QString::fromLatin1(kBusInterface) << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

} // namespace wispen
