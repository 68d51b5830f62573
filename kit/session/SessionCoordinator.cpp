#include "session/SessionCoordinator.h"

#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "gateway/GatewayClient.h"
#include "gateway/GatewayError.h"
#include "session/AudioInput.h"
#include "session/ChatHistory.h"
#include "session/Logging.h"
#include "session/Routing.h"
#include "session/SpeechInput.h"

#include <QPointer>

#include <cmath>

namespace wispen {

const QString SessionCoordinator::kMicrophoneWarning =
    QStringLiteral("Microphone access needed. Connect a microphone and check your sound settings.");
const QString SessionCoordinator::kScreenCaptureWarning =
    QStringLiteral("Screen capture permission needed.");
const QString SessionCoordinator::kTranscriptionWarning =
    QStringLiteral("Speech transcription failed to start.");
const QString SessionCoordinator::kRecordingWarningPrefix =
    QStringLiteral("Failed to start recording: ");
const QString SessionCoordinator::kNotSentError =
    QStringLiteral("Not sent: the connection to the gateway was lost. Resend it once the gateway "
                   "is back.");

// Everything the send task needs, fixed when the send begins.
struct SessionCoordinator::SendPlan {
    quint64 sendId = 0;
    AgentMessage message;
    // What the exchange shows, for a resend.
    QString transcript;
    QString agentName;
    std::optional<QString> screenshotBase64;
};

namespace {

// The gateway may or may not have the message: the connection ended before its answer came.
bool isConnectionLoss(const Error& error) {
    return error.code == GatewayError::Cancelled;
}

template <typename T>
bool assign(T& field, const T& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

QString orNil(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("(nil)");
}

} // namespace

SessionCoordinator::SessionCoordinator(Clock& clock,
                                       GatewayClient& gateway,
                                       ConfigManager& config,
                                       Preferences& preferences,
                                       Analytics& analytics,
                                       SpeechInput& speech,
                                       AudioInput& audio,
                                       DesktopContext desktop,
                                       QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_gateway(gateway)
    , m_config(config)
    , m_preferences(preferences)
    , m_analytics(analytics)
    , m_speech(speech)
    , m_audio(audio)
    , m_desktop(std::move(desktop)) {}

SessionCoordinator::~SessionCoordinator() {
    m_lifetime.cancel();
    m_gateway.onAgentEvent({});
}

// ---- properties ---------------------------------------------------------------------------

void SessionCoordinator::setPhase(SessionPhase phase) {
    if (assign(m_phase, phase)) {
        qCInfo(lcSession, "Phase %s", qPrintable(toString(phase)));
        Q_EMIT phaseChanged();
    }
}

void SessionCoordinator::setScreenshotBase64(const std::optional<QString>& data) {
    if (assign(m_screenshotBase64, data)) {
        Q_EMIT screenshotBase64Changed();
    }
}

void SessionCoordinator::setScreenshotActiveWindow(bool activeWindow) {
    if (assign(m_screenshotActiveWindow, activeWindow)) {
        Q_EMIT screenshotActiveWindowChanged();
    }
}

void SessionCoordinator::setBrowserURL(const std::optional<QString>& url) {
    if (assign(m_browserURL, url)) {
        Q_EMIT browserURLChanged();
    }
}

void SessionCoordinator::setWarning(const std::optional<QString>& warning) {
    if (assign(m_warning, warning)) {
        Q_EMIT warningChanged();
    }
}

void SessionCoordinator::setResponseState(const ResponseState& state) {
    if (assign(m_responseState, state)) {
        Q_EMIT responseStateChanged();
    }
}

void SessionCoordinator::setOverlayVisible(bool visible) {
    if (assign(m_isOverlayVisible, visible)) {
        Q_EMIT isOverlayVisibleChanged();
    }
}

void SessionCoordinator::setSentTranscript(const std::optional<QString>& text) {
    if (assign(m_sentTranscript, text)) {
        Q_EMIT sentTranscriptChanged();
    }
}

void SessionCoordinator::setHistory(const ConversationHistory& history) {
    if (assign(m_history, history)) {
        Q_EMIT historyChanged();
    }
}

void SessionCoordinator::setLoadingHistory(bool loading) {
    if (assign(m_isLoadingHistory, loading)) {
        Q_EMIT isLoadingHistoryChanged();
    }
}

void SessionCoordinator::setProgressSteps(const QList<ToolStep>& steps) {
    if (assign(m_progressSteps, steps)) {
        Q_EMIT progressStepsChanged();
    }
}

void SessionCoordinator::setStreamingReply(const QString& text) {
    if (assign(m_streamingReply, text)) {
        Q_EMIT streamingReplyChanged();
    }
}

void SessionCoordinator::setSendStartDate(const std::optional<Clock::TimePoint>& date) {
    if (assign(m_sendStartDate, date)) {
        Q_EMIT sendStartDateChanged();
    }
}

void SessionCoordinator::setResolvedAgentName(const QString& name) {
    if (assign(m_resolvedAgentName, name)) {
        Q_EMIT resolvedAgentNameChanged();
    }
}

void SessionCoordinator::setCountdown(std::optional<int> seconds) {
    if (assign(m_countdown, seconds)) {
        Q_EMIT countdownChanged();
    }
}

void SessionCoordinator::setCountdownTotal(int seconds) {
    if (assign(m_countdownTotal, seconds)) {
        Q_EMIT countdownTotalChanged();
    }
}

void SessionCoordinator::setOnboarding(bool onboarding) {
    if (assign(m_isOnboarding, onboarding)) {
        Q_EMIT isOnboardingChanged();
    }
}

void SessionCoordinator::setEditedTranscript(const std::optional<QString>& text) {
    if (assign(m_editedTranscript, text)) {
        Q_EMIT editedTranscriptChanged();
    }
}

std::optional<QString> SessionCoordinator::unsentTranscript() const {
    return m_unsent.isEmpty() ? std::nullopt
                              : std::optional<QString>(m_unsent.messages().first().transcript);
}

SessionMode SessionCoordinator::sessionMode() const {
    return sessionModeFromString(m_preferences.sessionMode());
}

void SessionCoordinator::setSessionMode(SessionMode mode) {
    m_preferences.setSessionMode(toString(mode));
    startNewConversation();
}

// ---- computed values ----------------------------------------------------------------------

QString SessionCoordinator::currentTranscript() const {
    return m_editedTranscript ? *m_editedTranscript : m_speech.transcript().full();
}

QStringList SessionCoordinator::availableAgentNames() const {
    QStringList names = m_activeConfig.agents.keys();
    names.sort();
    return names;
}

AgentProfile SessionCoordinator::profileNamed(const QString& name) const {
    return m_activeConfig.agents.value(name, AgentProfile{});
}

AgentProfile SessionCoordinator::resolvedAgent() const {
    return profileNamed(m_resolvedAgentName);
}

QString SessionCoordinator::resolvedSessionKey(const AgentProfile& profile) {
    if (sessionMode() == SessionMode::Main) {
        return profile.sessionKey;
    }
    if (!m_standaloneSessionKey) {
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        m_standaloneSessionKey = QStringLiteral("wispen-main-") + uuid.left(8);
    }
    return *m_standaloneSessionKey;
}

// ---- the dictation ------------------------------------------------------------------------

QCoro::Task<> SessionCoordinator::begin(bool withShift, bool withControl) {
    const CancellationToken alive = m_lifetime.token();
    // A cancel (or a newer key-down) while this one is still suspended makes it stale: it then
    // returns at its next step, and closes whatever it opened meanwhile.
    const quint64 dictation = ++m_dictationCount;
    const auto stale = [&] { return alive.isCancelled() || m_dictationCount != dictation; };

    archiveCurrentTurn();
    pruneHistory();
    m_activeConfig = m_config.load();

    setPhase(SessionPhase::Idle);
    setScreenshotBase64(std::nullopt);
    setBrowserURL(std::nullopt);
    setWarning(std::nullopt);
    setEditedTranscript(std::nullopt);
    setSentTranscript(std::nullopt);
    setResponseState(ResponseState::idle());
    setResolvedAgentName(QString::fromLatin1(kDefaultAgentName));
    setCountdown(std::nullopt);
    m_countdownTask.cancel();
    m_speech.resetTranscript();

    if (withControl && !withShift) {
        startNewConversation();
    }

    setPhase(SessionPhase::Recording);
    m_sessionStartTime = m_clock.now();
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_analytics.track(QStringLiteral("app.session.start"),
                              {{QStringLiteral("agent"), m_resolvedAgentName}});
        },
        Qt::QueuedConnection);

    const bool authorized = co_await m_audio.isAuthorized();
    if (stale()) {
        co_return;
    }
    if (!authorized) {
        setWarning(kMicrophoneWarning);
        setOverlayVisible(true);
        co_return;
    }
    setOverlayVisible(true);

    if (sessionMode() == SessionMode::Main && !m_historyLoaded && !m_isOnboarding) {
        loadHistoryInBackground();
    }

    if (withShift) {
        setScreenshotActiveWindow(!withControl);
        std::optional<QByteArray> jpeg;
        if (m_desktop.captureScreenshot) {
            jpeg = co_await m_desktop.captureScreenshot(!withControl);
            if (stale()) {
                co_return;
            }
        }
        if (jpeg) {
            setScreenshotBase64(QString::fromLatin1(jpeg->toBase64()));
        } else {
            setScreenshotBase64(std::nullopt);
            setWarning(kScreenCaptureWarning);
        }
        if (m_desktop.captureBrowserURL) {
            const std::optional<QString> url = co_await m_desktop.captureBrowserURL();
            if (stale()) {
                co_return;
            }
            if (url) {
                setBrowserURL(url);
            }
        }
    }

    const bool started = co_await m_speech.start();
    // Stale after a cancel (the phase went back to idle): the recogniser just started is closed.
    // A newer key-down owns it instead.
    if (stale()) {
        if (started && !alive.isCancelled() && m_phase == SessionPhase::Idle) {
            m_speech.stop();
        }
        co_return;
    }
    if (!started) {
        setWarning(kTranscriptionWarning);
        co_return;
    }
    SpeechInput* speech = &m_speech;
    const std::optional<Error> failed =
        co_await m_audio.start(m_activeConfig.mic.deviceID,
                               [speech](const PcmBuffer& buffer) { speech->feedAudio(buffer); });
    if (stale()) {
        if (!failed && !alive.isCancelled() && m_phase == SessionPhase::Idle) {
            qCInfo(lcSession, "Dictation cancelled while the microphone opened; closing it");
            m_audio.stop();
            m_speech.stop();
        }
        co_return;
    }
    if (failed) {
        setWarning(kRecordingWarningPrefix + failed->message);
    }
}

QCoro::Task<> SessionCoordinator::end() {
    if (m_phase != SessionPhase::Recording) {
        co_return;
    }
    const CancellationToken alive = m_lifetime.token();
    setPhase(SessionPhase::Finalizing);
    m_audio.stop();
    const QString text = co_await m_speech.finalize();
    // A cancel or a new key-down while the transcript was being finished takes over.
    if (alive.isCancelled() || m_phase != SessionPhase::Finalizing) {
        co_return;
    }

    if (text.trimmed().isEmpty()) {
        dismissOverlay();
        co_return;
    }
    if (isCancelPhrase(text)) {
        co_await cancel();
        co_return;
    }

    const ResolvedAgent resolved = resolveAgent(text, m_activeConfig.agents);
    setResolvedAgentName(resolved.name);
    setEditedTranscript(resolved.transcript);

    // Another agent with another session key is another conversation.
    if (m_lastAgentName && *m_lastAgentName != resolved.name &&
        profileNamed(*m_lastAgentName).sessionKey != profileNamed(resolved.name).sessionKey) {
        setHistory({});
        m_historyLoaded = false;
        clearHistoryLoad();
    }

    const double delay = m_holdsForConfirmation ? -1.0 : m_activeConfig.voice.sendDelay;
    if (delay == 0) {
        co_await send();
        co_return;
    }
    setPhase(SessionPhase::Editing);
    if (delay > 0) {
        const double seconds = std::min<double>(std::trunc(delay), kMaxCountdownSeconds);
        startCountdown(static_cast<int>(seconds));
    }
}

QCoro::Task<> SessionCoordinator::cancel() {
    ++m_dictationCount; // a key-down still under way stops at its next step
    QMetaObject::invokeMethod(
        this, [this] { stopEventListener(); }, Qt::QueuedConnection);
    m_audio.stop();
    m_speech.stop();
    m_countdownTask.cancel();
    setCountdown(std::nullopt);
    setPhase(SessionPhase::Idle);
    dismissOverlay();
    co_return;
}

QCoro::Task<> SessionCoordinator::confirmSend() {
    if (m_phase != SessionPhase::Editing) {
        co_return;
    }
    m_countdownTask.cancel();
    setCountdown(std::nullopt);
    co_await send();
}

void SessionCoordinator::pauseCountdown() {
    if (m_phase != SessionPhase::Editing) {
        return;
    }
    m_countdownTask.cancel();
    setCountdown(std::nullopt);
}

void SessionCoordinator::selectNextAgent() {
    const QStringList names = availableAgentNames();
    if (names.size() < 2) {
        return;
    }
    const qsizetype index = names.indexOf(m_resolvedAgentName);
    setResolvedAgentName(index < 0 ? names.first() : names[(index + 1) % names.size()]);
    pauseCountdown();
}

bool SessionCoordinator::selectAgent(const QString& name) {
    if (m_phase != SessionPhase::Editing || !m_activeConfig.agents.contains(name)) {
        return false;
    }
    setResolvedAgentName(name);
    pauseCountdown();
    return true;
}

void SessionCoordinator::dismissOverlay() {
    const bool sendInFlight =
        m_hasSendTask && m_phase != SessionPhase::Idle && m_phase != SessionPhase::Done;
    if (!sendInFlight) {
        archiveCurrentTurn();
        setSentTranscript(std::nullopt);
        setResponseState(ResponseState::idle());
    }
    m_countdownTask.cancel();
    setCountdown(std::nullopt);
    setOverlayVisible(false);
    setPhase(SessionPhase::Idle);
}

void SessionCoordinator::startNewConversation() {
    setHistory({});
    m_lastAgentName.reset();
    m_standaloneSessionKey.reset();
    m_historyLoaded = false;
    clearHistoryLoad();
}

void SessionCoordinator::clearHistoryLoad() {
    m_historyLoadTask.cancel();
    m_hasHistoryLoadTask = false;
    setLoadingHistory(false);
}

// ---- countdown ----------------------------------------------------------------------------

void SessionCoordinator::startCountdown(int seconds) {
    setCountdownTotal(seconds);
    setCountdown(seconds);
    m_countdownTask.start(
        [this, seconds](CancellationToken token) { return runCountdown(seconds, token); });
}

QCoro::Task<> SessionCoordinator::runCountdown(int seconds, CancellationToken token) {
    for (int left = seconds; left >= 1; --left) {
        setCountdown(left);
        const SleepResult slept = co_await m_clock.sleep(std::chrono::seconds(1), token);
        if (slept != SleepResult::Elapsed || token.isCancelled()) {
            co_return;
        }
    }
    setCountdown(std::nullopt);
    co_await send();
}

// ---- send ---------------------------------------------------------------------------------

QCoro::Task<> SessionCoordinator::send() {
    const CancellationToken alive = m_lifetime.token();
    // One send at a time: a second one reads the transcript only once the first has landed.
    while (m_sendTask.isRunning()) {
        co_await m_sendTask.finished();
        if (alive.isCancelled()) {
            co_return;
        }
    }

    const QString text = currentTranscript();
    if (text.trimmed().isEmpty()) {
        dismissOverlay();
        co_return;
    }
    archiveCurrentTurn();
    setSentTranscript(text);
    m_lastAgentName = m_resolvedAgentName;

    m_speech.stop();
    m_countdownTask.cancel();
    setCountdown(std::nullopt);

    setPhase(SessionPhase::Sending);
    setResponseState(ResponseState::waiting());
    setProgressSteps({});
    setStreamingReply({});
    setSendStartDate(m_clock.now());

    const AgentProfile profile = resolvedAgent();
    const MessageContext context{m_browserURL, m_screenshotBase64, m_screenshotActiveWindow};
    const QString sessionKey =
        m_isOnboarding ? QStringLiteral("onboarding") : resolvedSessionKey(profile);
    const bool deliver = profile.deliver && !m_isOnboarding;
    const bool echo = profile.echo && !m_isOnboarding;

    if (m_activeConfig.sound.sendChime && m_desktop.playSound) {
        m_desktop.playSound(*m_activeConfig.sound.sendChime);
    }

    const std::optional<QString> echoName =
        m_activeConfig.echoIdentity ? m_activeConfig.echoIdentity->name : std::nullopt;
    qCDebug(lcSession,
            "agent=%s session=%s deliver=%d echo=%d channel=%s to=%s echoIdentity=%s "
            "onboarding=%d",
            qPrintable(m_resolvedAgentName),
            qPrintable(sessionKey),
            deliver,
            echo,
            qPrintable(profile.channel),
            qPrintable(orNil(profile.to)),
            qPrintable(orNil(echoName)),
            m_isOnboarding);

    SendPlan plan;
    plan.transcript = text;
    plan.agentName = m_resolvedAgentName;
    plan.screenshotBase64 = m_screenshotBase64;
    plan.message.idempotencyKey = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    plan.message.message = buildMessage(text, context);
    plan.message.sessionKey = sessionKey;
    plan.message.thinking = profile.thinking;
    plan.message.deliver = deliver;
    plan.message.echo = echo;
    plan.message.echoMessage = echoMessage(text, m_browserURL);
    plan.message.echoIdentity = m_activeConfig.echoIdentity;
    plan.message.channel = profile.channel;
    plan.message.to = profile.to;
    if (m_screenshotBase64) {
        plan.message.files = {FileAttachment{
            QStringLiteral("screenshot.jpg"), QStringLiteral("image/jpeg"), *m_screenshotBase64}};
    }
    if (m_activeConfig.injectVoiceContext) {
        plan.message.extraSystemPrompt = AppConfig::voiceContextPrompt();
    }
    co_await startSend(std::move(plan));
}

QCoro::Task<> SessionCoordinator::resend() {
    const CancellationToken alive = m_lifetime.token();
    while (m_sendTask.isRunning()) {
        co_await m_sendTask.finished();
        if (alive.isCancelled()) {
            co_return;
        }
    }
    if (m_unsent.isEmpty()) {
        co_return;
    }
    if (m_phase != SessionPhase::Idle && m_phase != SessionPhase::Done) {
        qCInfo(lcSession, "Not resending while a dictation is under way");
        co_return;
    }
    // The oldest first, so that the agent gets them in the order they were spoken.
    const UnsentMessage unsent = m_unsent.messages().first();
    if (const auto error = m_unsent.removeFirst()) {
        qCWarning(
            lcSession, "Could not update the messages not sent: %s", qPrintable(error->message));
    }
    Q_EMIT unsentTranscriptChanged();
    const QString key = unsent.message.idempotencyKey;
    const bool onScreen = m_unsentOnScreen == key;
    if (m_unsentTurns.contains(key) || onScreen) {
        // Its exchange went into the history without a reply, or is the one on screen: it comes
        // back on screen, once.
        const QUuid turnId = m_unsentTurns.take(key);
        if (!onScreen) {
            archiveCurrentTurn();
        }
        ConversationHistory history = m_history;
        history.removeIf([&](const ConversationTurn& turn) { return turn.id == turnId; });
        setHistory(history);
    }
    m_unsentOnScreen.clear();
    qCInfo(lcSession, "Resending a message that was not sent");
    setSentTranscript(unsent.transcript);
    setResolvedAgentName(unsent.agentName);
    setScreenshotBase64(unsent.screenshotBase64);
    setWarning(std::nullopt);
    setEditedTranscript(std::nullopt);
    setPhase(SessionPhase::Sending);
    setResponseState(ResponseState::waiting());
    setProgressSteps({});
    setStreamingReply({});
    setSendStartDate(m_clock.now());
    setOverlayVisible(true);
    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    SendPlan plan{0, unsent.message, unsent.transcript, unsent.agentName, unsent.screenshotBase64};
    co_await startSend(std::move(plan));
}

void SessionCoordinator::keepUnsentIn(const QString& path) {
    m_unsent = UnsentMessages(path);
    if (const auto error = m_unsent.load()) {
        qCWarning(lcSession, "Messages not sent in an earlier run: %s", qPrintable(error->message));
    }
    if (!m_unsent.isEmpty()) {
        qCWarning(lcSession,
                  "%d message(s) from an earlier run were not sent; kept for a resend",
                  int(m_unsent.messages().size()));
        Q_EMIT unsentTranscriptChanged();
    }
}

void SessionCoordinator::showUnsent() {
    if (m_unsent.isEmpty() || m_phase != SessionPhase::Idle || m_isOverlayVisible) {
        return;
    }
    const UnsentMessage& unsent = m_unsent.messages().first();
    archiveCurrentTurn();
    m_unsentOnScreen = unsent.message.idempotencyKey;
    setSentTranscript(unsent.transcript);
    setResolvedAgentName(unsent.agentName);
    setScreenshotBase64(unsent.screenshotBase64);
    setWarning(std::nullopt);
    setEditedTranscript(std::nullopt);
    setProgressSteps({});
    setStreamingReply({});
    setResponseState(ResponseState::error(kNotSentError));
    setPhase(SessionPhase::Done);
    setOverlayVisible(true);
}

QCoro::Task<> SessionCoordinator::startSend(SendPlan plan) {
    plan.sendId = ++m_sendCount;
    QMetaObject::invokeMethod(
        this, [this] { startEventListener(); }, Qt::QueuedConnection);
    m_hasSendTask = true;
    m_detachedExchange.reset();
    m_sendTask.start(
        [this, plan = std::move(plan)](CancellationToken token) { return runSend(plan, token); });
    co_await m_sendTask.finished();
}

QCoro::Task<> SessionCoordinator::runSend(SendPlan plan, CancellationToken token) {
    // A connection lost before the answer leaves it open whether the gateway has the message:
    // once the connection is back it goes again under the same idempotency key, which the
    // gateway recognises. A connection that does not come back in time keeps it as unsent.
    for (int attempt = 1;; ++attempt) {
        if (m_gateway.state().kind != ConnectionState::Kind::Connected) {
            qCInfo(lcSession, "Waiting for the gateway connection before sending");
            const bool connected = co_await m_gateway.waitForConnection(kReconnectWait, token);
            if (token.isCancelled()) {
                co_return;
            }
            if (!connected) {
                keepUnsent(plan, QStringLiteral("the gateway connection did not come back"));
                co_return;
            }
        }
        const Result<QString> runId = co_await m_gateway.sendAgent(plan.message);
        if (token.isCancelled()) {
            co_return;
        }
        if (!runId && isConnectionLoss(runId.error())) {
            if (attempt < kMaxSendAttempts) {
                qCInfo(lcSession, "The connection was lost while sending; sending again");
                continue;
            }
            keepUnsent(plan, runId.error().message);
            co_return;
        }
        if (!runId) {
            finishSend(plan.sendId, ResponseState::error(runId.error().message));
            co_return;
        }
        if (!m_detachedExchange) {
            setPhase(SessionPhase::WaitingResponse);
        }
        const Result<AgentRunResult> run =
            co_await m_gateway.waitForAgent(*runId, kAgentWaitTimeoutMs, token);
        if (token.isCancelled()) {
            co_return;
        }
        if (!run && isConnectionLoss(run.error())) {
            // The run's outcome went with the connection. Sending the message again under its
            // key finds the run if the gateway still has it, and starts it if it does not.
            if (attempt < kMaxSendAttempts) {
                qCInfo(lcSession, "The connection was lost while waiting; sending again");
                continue;
            }
            keepUnsent(plan, run.error().message);
            co_return;
        }
        if (!run) {
            finishSend(plan.sendId, ResponseState::error(run.error().message));
            co_return;
        }
        finishSend(plan.sendId, ResponseState::received(run->summary));
        co_return;
    }
}

void SessionCoordinator::keepUnsent(const SendPlan& plan, const QString& reason) {
    qCWarning(lcSession, "Message not sent (%s); kept for a resend", qPrintable(reason));
    const QString key = plan.message.idempotencyKey;
    if (m_detachedExchange && m_detachedExchange->sendId == plan.sendId) {
        m_unsentTurns.insert(key, m_detachedExchange->turnId);
    } else {
        m_unsentOnScreen = key;
    }
    if (const auto error = m_unsent.append(
            UnsentMessage{plan.message, plan.transcript, plan.agentName, plan.screenshotBase64})) {
        qCWarning(lcSession,
                  "Could not save the message not sent (it is kept until Wispen quits): %s",
                  qPrintable(error->message));
    }
    Q_EMIT unsentTranscriptChanged();
    finishSend(plan.sendId, ResponseState::error(kNotSentError));
}

void SessionCoordinator::finishSend(quint64 sendId, const ResponseState& outcome) {
    QMetaObject::invokeMethod(
        this, [this] { stopEventListener(); }, Qt::QueuedConnection);
    const bool hadResponse = outcome.kind == ResponseState::Kind::Received;
    if (m_detachedExchange && m_detachedExchange->sendId == sendId) {
        // The exchange was closed while it waited (a new dictation began, or it was cancelled):
        // the reply belongs to its archived turn, and the dictation on screen stays as it is.
        const QUuid turnId = m_detachedExchange->turnId;
        m_detachedExchange.reset();
        if (hadResponse) {
            ConversationHistory history = m_history;
            for (auto& turn : history) {
                if (turn.id == turnId) {
                    turn.responseText = outcome.text;
                }
            }
            setHistory(history);
        }
        qCInfo(lcSession, "A reply arrived after its exchange was closed");
    } else {
        setStreamingReply({});
        setResponseState(outcome);
        setPhase(SessionPhase::Done);
    }
    trackSessionComplete(hadResponse);
}

void SessionCoordinator::trackSessionComplete(bool hadResponse) {
    qint64 durationMs = 0;
    if (m_sessionStartTime) {
        durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() -
                                                                           *m_sessionStartTime)
                         .count();
    }
    m_analytics.track(QStringLiteral("app.session.complete"),
                      {{QStringLiteral("duration_ms"), QString::number(durationMs)},
                       {QStringLiteral("had_response"),
                        hadResponse ? QStringLiteral("true") : QStringLiteral("false")}});
}

// ---- progress steps -----------------------------------------------------------------------

void SessionCoordinator::startEventListener() {
    QPointer<SessionCoordinator> self(this);
    m_gateway.onAgentEvent([self](const AgentEvent& event) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, event] {
                if (self) {
                    self->handleAgentEvent(event);
                }
            },
            Qt::QueuedConnection);
    });
}

void SessionCoordinator::stopEventListener() {
    m_gateway.onAgentEvent({});
}

void SessionCoordinator::handleAgentEvent(const AgentEvent& event) {
    switch (event.kind) {
    case AgentEvent::Kind::ToolStarted: {
        const ToolCallText text = formatToolCall(event.name, event.args);
        setProgressSteps(m_progressSteps + QList<ToolStep>{{text.verb, text.detail, false}});
        break;
    }
    case AgentEvent::Kind::ToolResult:
        if (event.isError) {
            const ToolCallText text = formatToolCall(event.name, {});
            setProgressSteps(m_progressSteps + QList<ToolStep>{{text.verb, text.detail, true}});
        }
        break;
    case AgentEvent::Kind::AssistantText:
        if (m_responseState.kind == ResponseState::Kind::Waiting) {
            setStreamingReply(event.text);
        }
        break;
    case AgentEvent::Kind::LifecycleEnd:
    case AgentEvent::Kind::LifecycleError:
        break;
    }
}

// ---- history ------------------------------------------------------------------------------

void SessionCoordinator::archiveCurrentTurn() {
    if (!m_sentTranscript) {
        return;
    }
    const bool received = m_responseState.kind == ResponseState::Kind::Received;
    ConversationTurn turn{QUuid::createUuid(),
                          m_clock.now(),
                          *m_sentTranscript,
                          received ? m_responseState.text : QString(),
                          m_screenshotBase64};
    if (m_responseState.kind == ResponseState::Kind::Waiting && m_sendTask.isRunning()) {
        m_detachedExchange = DetachedExchange{m_sendCount, turn.id};
    }
    if (!m_unsentOnScreen.isEmpty()) {
        // The exchange on screen was a message not sent: a resend takes it out of the history.
        m_unsentTurns.insert(std::exchange(m_unsentOnScreen, {}), turn.id);
    }
    ConversationHistory history = m_history;
    conversation::append(history, std::move(turn));
    setHistory(history);
}

void SessionCoordinator::pruneHistory() {
    ConversationHistory history = m_history;
    conversation::prune(history, m_clock.now());
    setHistory(history);
}

void SessionCoordinator::loadHistoryInBackground() {
    if (m_hasHistoryLoadTask) {
        return;
    }
    const bool wasEmpty = m_history.isEmpty();
    setLoadingHistory(wasEmpty);
    const QString sessionKey = m_activeConfig.agents.contains(m_resolvedAgentName)
                                   ? m_activeConfig.agents.value(m_resolvedAgentName).sessionKey
                                   : QStringLiteral("main");
    const qint64 limit = wasEmpty ? 40 : 10;
    m_hasHistoryLoadTask = true;
    m_historyLoadTask.start([this, sessionKey, limit, wasEmpty](CancellationToken token) {
        return runHistoryLoad(sessionKey, limit, wasEmpty, token);
    });
}

QCoro::Task<> SessionCoordinator::runHistoryLoad(QString sessionKey,
                                                 qint64 limit,
                                                 bool wasEmpty,
                                                 CancellationToken token) {
    const Result<InboundFrame> response = co_await m_gateway.chatHistory(sessionKey, limit);
    // Cancelled: a new conversation began (it already cleared the load) or the coordinator is
    // gone. The result belongs to a conversation that no longer exists.
    if (token.isCancelled()) {
        co_return;
    }
    m_hasHistoryLoadTask = false;
    if (!response) {
        qCWarning(
            lcSession, "Failed to load chat history: %s", qPrintable(response.error().message));
    } else {
        ConversationHistory history = m_history;
        conversation::mergeFetched(
            history, parseChatHistory(response->payload, m_clock.now()), wasEmpty);
        setHistory(history);
    }
    m_historyLoaded = true;
    setLoadingHistory(false);
}

} // namespace wispen
