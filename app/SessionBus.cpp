#include "SessionBus.h"

#include "Logging.h"
#include "gateway/GatewayClient.h"
#include "session/SessionCoordinator.h"
#include "session/SpeechInput.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace wispen {

SessionBus::SessionBus(SessionCoordinator& coordinator, GatewayClient& gateway, QObject* parent)
    : QObject(parent)
    , m_coordinator(coordinator)
    , m_gateway(gateway) {
    for (auto signal : {&SessionCoordinator::phaseChanged,
                        &SessionCoordinator::responseStateChanged,
                        &SessionCoordinator::sentTranscriptChanged,
                        &SessionCoordinator::editedTranscriptChanged}) {
        connect(&m_coordinator, signal, this, &SessionBus::publishStatus);
    }
    connect(
        &m_coordinator.speech(), &SpeechInput::transcriptChanged, this, &SessionBus::publishStatus);
    connect(&m_gateway, &GatewayClient::stateChanged, this, &SessionBus::publishStatus);
    m_commandTask.start([this](CancellationToken token) { return runCommands(token); });
    new SessionBusAdaptor(this);
}

SessionBus::~SessionBus() {
    m_commands.finish();
}

bool SessionBus::registerOnBus(QString* error) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const auto fail = [&](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return false;
    };
    if (!bus.isConnected()) {
        return fail(QStringLiteral("no session bus: %1").arg(bus.lastError().message()));
    }
    if (!bus.registerObject(QString::fromLatin1(kBusPath), this, QDBusConnection::ExportAdaptors)) {
        return fail(bus.lastError().message());
    }
    if (!bus.registerService(QString::fromLatin1(kBusService))) {
        return fail(QStringLiteral("%1 is taken: is Wispen already running?")
                        .arg(QString::fromLatin1(kBusService)));
    }
    return true;
}

void SessionBus::post(Command command) {
    m_commands.push(command);
}

QString SessionBus::phase() const {
    return toString(m_coordinator.phase());
}

QString SessionBus::connectionState() const {
    return m_gateway.state().description();
}

QString SessionBus::transcript() const {
    if (const auto sent = m_coordinator.sentTranscript()) {
        return *sent;
    }
    return m_coordinator.currentTranscript();
}

QString SessionBus::response() const {
    const ResponseState state = m_coordinator.responseState();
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

QCoro::Task<> SessionBus::runCommands(CancellationToken token) {
    while (const auto command = co_await m_commands.next(token)) {
        if (token.isCancelled()) {
            co_return;
        }
        switch (*command) {
        case Command::Begin:
            co_await m_coordinator.begin(false, false);
            break;
        case Command::BeginShift:
            co_await m_coordinator.begin(true, false);
            break;
        case Command::BeginControl:
            co_await m_coordinator.begin(false, true);
            break;
        case Command::BeginShiftControl:
            co_await m_coordinator.begin(true, true);
            break;
        case Command::End:
            co_await m_coordinator.end();
            break;
        case Command::Cancel:
            co_await m_coordinator.cancel();
            break;
        case Command::Toggle:
            // One key for both edges: a recording ends, anything else starts one.
            if (m_coordinator.phase() == SessionPhase::Recording) {
                co_await m_coordinator.end();
            } else {
                co_await m_coordinator.begin(false, false);
            }
            break;
        }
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
