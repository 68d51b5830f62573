#include "overlay/OverlayModel.h"

#include "async/Clock.h"
#include "overlay/OverlayFormat.h"
#include "session/SessionCommandQueue.h"
#include "session/SessionCoordinator.h"
#include "session/SpeechInput.h"
#include "voice/SpeechTranscriber.h"

namespace wispen {

OverlayModel::OverlayModel(Clock& clock,
                           SessionCoordinator& coordinator,
                           SessionCommandQueue& commands,
                           SpeechTranscriber* transcriber,
                           QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_coordinator(coordinator)
    , m_commands(commands)
    , m_transcriber(transcriber)
    , m_history(clock) {
    using C = SessionCoordinator;
    connect(&coordinator, &C::phaseChanged, this, &OverlayModel::phaseChanged);
    connect(&coordinator, &C::phaseChanged, this, &OverlayModel::updateTicking);
    connect(&coordinator.speech(),
            &SpeechInput::transcriptChanged,
            this,
            &OverlayModel::transcriptChanged);
    connect(
        &coordinator, &C::editedTranscriptChanged, this, &OverlayModel::editedTranscriptChanged);
    connect(&coordinator, &C::sentTranscriptChanged, this, &OverlayModel::sentTranscriptChanged);
    connect(&coordinator, &C::unsentTranscriptChanged, this, &OverlayModel::canResendChanged);
    connect(&coordinator, &C::warningChanged, this, &OverlayModel::warningChanged);
    connect(&coordinator, &C::browserURLChanged, this, &OverlayModel::browserURLChanged);
    connect(&coordinator, &C::screenshotBase64Changed, this, &OverlayModel::screenshotChanged);
    connect(&coordinator, &C::responseStateChanged, this, &OverlayModel::responseChanged);
    connect(&coordinator, &C::streamingReplyChanged, this, &OverlayModel::streamingReplyChanged);
    connect(&coordinator, &C::countdownChanged, this, &OverlayModel::countdownChanged);
    connect(&coordinator, &C::countdownTotalChanged, this, &OverlayModel::countdownChanged);
    connect(&coordinator, &C::resolvedAgentNameChanged, this, &OverlayModel::agentChanged);
    connect(
        &coordinator, &C::isLoadingHistoryChanged, this, &OverlayModel::isLoadingHistoryChanged);
    connect(&coordinator, &C::sendStartDateChanged, this, &OverlayModel::timesChanged);
    connect(&coordinator, &C::sendStartDateChanged, this, &OverlayModel::updateTicking);
    connect(&coordinator, &C::progressStepsChanged, this, [this] {
        m_steps.setSteps(m_coordinator.progressSteps());
        Q_EMIT timesChanged();
    });
    connect(&coordinator, &C::historyChanged, this, [this] {
        m_history.setHistory(m_coordinator.history());
    });
    if (m_transcriber) {
        connect(m_transcriber,
                &SpeechTranscriber::showEngineUpgradeNudgeChanged,
                this,
                &OverlayModel::showEngineNudgeChanged);
    }
    m_steps.setSteps(coordinator.progressSteps());
    m_history.setHistory(coordinator.history());

    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &OverlayModel::timesChanged);
    updateTicking();
}

OverlayModel::~OverlayModel() = default;

QString OverlayModel::phase() const {
    return toString(m_coordinator.phase());
}

QString OverlayModel::committedText() const {
    return m_coordinator.speech().transcript().committed;
}

QString OverlayModel::volatileText() const {
    return m_coordinator.speech().transcript().volatileText;
}

QString OverlayModel::editedTranscript() const {
    return m_coordinator.editedTranscript().value_or(QString());
}

void OverlayModel::setEditedTranscript(const QString& text) {
    if (text == editedTranscript()) {
        return;
    }
    m_coordinator.setEditedTranscript(text);
    m_coordinator.pauseCountdown();
}

QString OverlayModel::sentTranscript() const {
    return m_coordinator.sentTranscript().value_or(QString());
}

QString OverlayModel::warning() const {
    return m_coordinator.warning().value_or(QString());
}

QString OverlayModel::browserURL() const {
    return m_coordinator.browserURL().value_or(QString());
}

QString OverlayModel::screenshot() const {
    return overlayformat::screenshotSource(m_coordinator.screenshotBase64());
}

QString OverlayModel::responseKind() const {
    return toString(m_coordinator.responseState().kind);
}

QString OverlayModel::responseText() const {
    return m_coordinator.responseState().text;
}

QString OverlayModel::streamingReply() const {
    return m_coordinator.streamingReply();
}

int OverlayModel::countdown() const {
    return m_coordinator.countdown().value_or(-1);
}

int OverlayModel::countdownTotal() const {
    return m_coordinator.countdownTotal();
}

QString OverlayModel::sendLabel() const {
    return overlayformat::sendLabel(countdown());
}

QString OverlayModel::agentName() const {
    return m_coordinator.resolvedAgentName();
}

int OverlayModel::agentCount() const {
    return int(m_coordinator.availableAgentNames().size());
}

bool OverlayModel::isLoadingHistory() const {
    return m_coordinator.isLoadingHistory();
}

bool OverlayModel::hasSendStart() const {
    return m_coordinator.sendStartDate().has_value();
}

qint64 OverlayModel::secondsSinceSendStart() const {
    const auto start = m_coordinator.sendStartDate();
    if (!start) {
        return 0;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - *start);
    return std::max<qint64>(0, seconds.count());
}

QString OverlayModel::elapsedText() const {
    return hasSendStart() ? overlayformat::elapsed(secondsSinceSendStart()) : QString();
}

QString OverlayModel::completedText() const {
    return hasSendStart() ? overlayformat::completed(secondsSinceSendStart(), m_steps.total())
                          : QString();
}

bool OverlayModel::showEngineNudge() const {
    return m_transcriber && m_transcriber->showEngineUpgradeNudge();
}

void OverlayModel::updateTicking() {
    const SessionPhase phase = m_coordinator.phase();
    const bool awaiting = hasSendStart() && (phase == SessionPhase::Sending ||
                                             phase == SessionPhase::WaitingResponse);
    if (awaiting && !m_tick.isActive()) {
        m_tick.start();
    } else if (!awaiting && m_tick.isActive()) {
        m_tick.stop();
        Q_EMIT timesChanged(); // the completed label is computed once, as the reply lands
    }
}

void OverlayModel::confirmSend() {
    m_commands.post(SessionCommand::ConfirmSend);
}

void OverlayModel::cancel() {
    m_commands.post(SessionCommand::Cancel);
}

void OverlayModel::dismiss() {
    m_commands.post(SessionCommand::DismissOverlay);
}

bool OverlayModel::canResend() const {
    return m_coordinator.unsentTranscript().has_value();
}

void OverlayModel::resend() {
    m_commands.post(SessionCommand::Resend);
}

void OverlayModel::selectNextAgent() {
    m_coordinator.selectNextAgent();
}

void OverlayModel::interaction() {
    m_coordinator.pauseCountdown();
}

void OverlayModel::switchToParakeet() {
    if (m_transcriber) {
        m_transcriber->switchToParakeet();
    }
}

void OverlayModel::dismissEngineNudge() {
    if (m_transcriber) {
        m_transcriber->dismissEngineNudge();
    }
}

} // namespace wispen
