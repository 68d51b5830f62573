#include "GatewaySetupModel.h"

#include "Logging.h"
#include "config/ConfigManager.h"

namespace wispen {

const QString GatewaySetupModel::kRefused =
    QStringLiteral("Connection refused — check the URL and try again");

GatewaySetupModel::GatewaySetupModel(Clock& clock,
                                     ConfigManager& config,
                                     std::function<void(const GatewayConfig&)> connectGateway,
                                     std::function<void(const QString&)> setClipboard,
                                     QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_config(config)
    , m_connect(std::move(connectGateway))
    , m_setClipboard(std::move(setClipboard)) {}

GatewaySetupModel::~GatewaySetupModel() = default;

QString GatewaySetupModel::cliCommand() const {
    return QStringLiteral("openclaw devices approve ") + m_requestId;
}

QString GatewaySetupModel::agentCommand() const {
    return QStringLiteral("approve device pairing request ") + m_requestId;
}

void GatewaySetupModel::setPhase(Phase phase, const QString& text) {
    const QString failure = phase == Phase::Failed ? text : QString();
    const QString requestId = phase == Phase::PairingRequired ? text : QString();
    if (m_phase == phase && m_failure == failure && m_requestId == requestId) {
        return;
    }
    m_phase = phase;
    m_failure = failure;
    m_requestId = requestId;
    Q_EMIT phaseChanged();
}

void GatewaySetupModel::refused() {
    m_userInitiated = false;
    setPhase(Phase::Failed, kRefused);
}

// The screen follows the client: a launch-time attempt that finds nothing settles in the local
// form, an attempt the user started ends in its outcome, and once connected the screen stays so
// whatever the connection does next. The form is left alone while the user types, except for a
// success.
void GatewaySetupModel::setConnectionState(const ConnectionState& state) {
    using Kind = ConnectionState::Kind;
    switch (m_phase) {
    case Phase::Connected:
        return;
    case Phase::Form:
        if (state.kind == Kind::Connected) {
            setPhase(Phase::Connected);
        }
        return;
    case Phase::Failed:
        switch (state.kind) {
        case Kind::Connected:
            setPhase(Phase::Connected);
            break;
        case Kind::PairingRequired:
            setPhase(Phase::PairingRequired, state.text);
            break;
        case Kind::AuthFailed:
            setPhase(Phase::Failed, state.text);
            break;
        case Kind::Disconnected:
        case Kind::Connecting:
            break;
        }
        return;
    case Phase::Checking:
    case Phase::Connecting:
    case Phase::PairingRequired:
        switch (state.kind) {
        case Kind::Disconnected:
            if (m_userInitiated) {
                refused();
            } else if (m_phase == Phase::Checking) {
                setPhase(Phase::Form);
            }
            break;
        case Kind::Connecting:
            break;
        case Kind::Connected:
            setPhase(Phase::Connected);
            break;
        case Kind::PairingRequired:
            setPhase(Phase::PairingRequired, state.text);
            break;
        case Kind::AuthFailed:
            m_userInitiated = false;
            setPhase(Phase::Failed, state.text);
            break;
        }
        return;
    }
}

void GatewaySetupModel::setRemote(bool remote) {
    if (m_isRemote != remote) {
        m_isRemote = remote;
        Q_EMIT isRemoteChanged();
    }
}

void GatewaySetupModel::setRemoteURL(const QString& url) {
    if (m_remoteURL != url) {
        m_remoteURL = url;
        Q_EMIT remoteURLChanged();
    }
}

void GatewaySetupModel::setRemoteToken(const QString& token) {
    if (m_remoteToken != token) {
        m_remoteToken = token;
        Q_EMIT remoteTokenChanged();
    }
}

void GatewaySetupModel::useRemote() {
    setRemote(true);
    setPhase(Phase::Form);
}

void GatewaySetupModel::backToForm() {
    setPhase(Phase::Form);
}

// Writes the gateway into config.json (a failed save does not stop the attempt) and connects.
// The local gateway's token is filled in from its own configuration by the reload.
void GatewaySetupModel::attempt(const GatewayConfig& gateway, bool reloadToken) {
    setPhase(Phase::Connecting);
    m_userInitiated = true;
    AppConfig config = m_config.load();
    config.gateway = gateway;
    if (const auto error = m_config.save(config)) {
        qCWarning(lcWindows, "Gateway not saved: %s", qPrintable(error->message));
    }
    m_config.invalidate();
    const GatewayConfig target = reloadToken ? m_config.load().gateway : gateway;
    qCInfo(lcWindows, "Connecting to %s from the setup", qPrintable(target.url));
    m_connect(target);
}

void GatewaySetupModel::retryLocal() {
    attempt(GatewayConfig{QString::fromLatin1(kDefaultGatewayUrl), QString()}, true);
}

void GatewaySetupModel::connectRemote() {
    if (!canConnect()) {
        return;
    }
    attempt(GatewayConfig{m_remoteURL, m_remoteToken}, false);
}

void GatewaySetupModel::copyCommand(const QString& field) {
    const QString text = field == QLatin1String("agent") ? agentCommand() : cliCommand();
    m_setClipboard(text);
    if (m_copiedField != field) {
        m_copiedField = field;
        Q_EMIT copiedFieldChanged();
    }
    // A later copy restarts the mark's timer: only the last copied field stays marked.
    m_copiedTask.start(
        [this, field](CancellationToken token) { return clearCopiedMark(field, token); });
}

QCoro::Task<> GatewaySetupModel::clearCopiedMark(QString field, CancellationToken token) {
    const SleepResult slept = co_await m_clock.sleep(kCopiedMarkTime, token);
    if (slept == SleepResult::Elapsed && m_copiedField == field) {
        m_copiedField.clear();
        Q_EMIT copiedFieldChanged();
    }
}

} // namespace wispen
