#include "session/DictationStatus.h"

#include "gateway/GatewayClient.h"
#include "session/SessionCoordinator.h"
#include "session/SpeechInput.h"

namespace wispen {

DictationStatus DictationStatus::of(const SessionCoordinator* coordinator,
                                    const QString& connection) {
    DictationStatus status;
    status.connectionState = connection;
    if (!coordinator) {
        return status;
    }
    status.phase = toString(coordinator->phase());
    const auto sent = coordinator->sentTranscript();
    status.transcript = sent ? *sent : coordinator->currentTranscript();
    const ResponseState response = coordinator->responseState();
    switch (response.kind) {
    case ResponseState::Kind::Received:
        status.response = response.text;
        break;
    case ResponseState::Kind::Error:
        status.response = QStringLiteral("error: ") + response.text;
        break;
    case ResponseState::Kind::Waiting:
    case ResponseState::Kind::Idle:
        break;
    }
    return status;
}

QJsonObject DictationStatus::toJson() const {
    return {{QStringLiteral("phase"), phase},
            {QStringLiteral("connectionState"), connectionState},
            {QStringLiteral("transcript"), transcript},
            {QStringLiteral("response"), response}};
}

DictationStatus DictationStatus::fromJson(const QJsonObject& object) {
    DictationStatus status;
    const auto read = [&](const char* key, QString& field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString()) {
            field = value.toString();
        }
    };
    read("phase", status.phase);
    read("connectionState", status.connectionState);
    read("transcript", status.transcript);
    read("response", status.response);
    return status;
}

QString DictationStatus::toText() const {
    return QStringLiteral("phase: %1\ngateway: %2\ntranscript: %3\nresponse: %4\n")
        .arg(phase, connectionState, transcript, response);
}

DictationStatusMonitor::DictationStatusMonitor(GatewayClient& gateway, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_status(DictationStatus::of(nullptr, gateway.state().description())) {
    connect(&m_gateway, &GatewayClient::stateChanged, this, &DictationStatusMonitor::update);
}

void DictationStatusMonitor::attach(SessionCoordinator& coordinator) {
    if (m_coordinator == &coordinator) {
        return;
    }
    m_coordinator = &coordinator;
    for (auto signal : {&SessionCoordinator::phaseChanged,
                        &SessionCoordinator::responseStateChanged,
                        &SessionCoordinator::sentTranscriptChanged,
                        &SessionCoordinator::editedTranscriptChanged}) {
        connect(&coordinator, signal, this, &DictationStatusMonitor::update);
    }
    connect(&coordinator.speech(),
            &SpeechInput::transcriptChanged,
            this,
            &DictationStatusMonitor::update);
    update();
}

void DictationStatusMonitor::update() {
    const DictationStatus status =
        DictationStatus::of(m_coordinator.data(), m_gateway.state().description());
    if (status != m_status) {
        m_status = status;
        Q_EMIT statusChanged();
    }
}

} // namespace wispen
