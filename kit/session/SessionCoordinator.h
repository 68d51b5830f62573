#pragma once

#include "async/Cancellation.h"
#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"
#include "gateway/AgentEvent.h"
#include "session/ConversationTurn.h"
#include "session/DesktopContext.h"
#include "session/MessageComposer.h"
#include "session/SessionTypes.h"
#include "session/ToolStep.h"
#include "session/UnsentMessages.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>

namespace wispen {

class Analytics;
class AudioInput;
class ConfigManager;
class GatewayClient;
class Preferences;
class SpeechInput;

// The state machine of one dictation, from the push-to-talk key going down to the agent's reply,
// and the owner of everything the overlay shows about it. Main thread only; every field the
// interface reads is a property that notifies only when its value changes.
class SessionCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(wispen::SessionPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(std::optional<QString> screenshotBase64 READ screenshotBase64 NOTIFY
                   screenshotBase64Changed)
    Q_PROPERTY(bool screenshotActiveWindow READ screenshotActiveWindow NOTIFY
                   screenshotActiveWindowChanged)
    Q_PROPERTY(std::optional<QString> browserURL READ browserURL NOTIFY browserURLChanged)
    Q_PROPERTY(std::optional<QString> warning READ warning NOTIFY warningChanged)
    Q_PROPERTY(wispen::ResponseState responseState READ responseState NOTIFY responseStateChanged)
    Q_PROPERTY(bool isOverlayVisible READ isOverlayVisible WRITE setOverlayVisible NOTIFY
                   isOverlayVisibleChanged)
    Q_PROPERTY(
        std::optional<QString> sentTranscript READ sentTranscript NOTIFY sentTranscriptChanged)
    Q_PROPERTY(wispen::ConversationHistory history READ history NOTIFY historyChanged)
    Q_PROPERTY(bool isLoadingHistory READ isLoadingHistory NOTIFY isLoadingHistoryChanged)
    Q_PROPERTY(QList<wispen::ToolStep> progressSteps READ progressSteps NOTIFY progressStepsChanged)
    Q_PROPERTY(QString streamingReply READ streamingReply NOTIFY streamingReplyChanged)
    Q_PROPERTY(std::optional<wispen::Clock::TimePoint> sendStartDate READ sendStartDate NOTIFY
                   sendStartDateChanged)
    Q_PROPERTY(QString resolvedAgentName READ resolvedAgentName NOTIFY resolvedAgentNameChanged)
    Q_PROPERTY(std::optional<int> countdown READ countdown NOTIFY countdownChanged)
    Q_PROPERTY(int countdownTotal READ countdownTotal NOTIFY countdownTotalChanged)
    Q_PROPERTY(bool isOnboarding READ isOnboarding WRITE setOnboarding NOTIFY isOnboardingChanged)
    Q_PROPERTY(std::optional<QString> editedTranscript READ editedTranscript WRITE
                   setEditedTranscript NOTIFY editedTranscriptChanged)
    Q_PROPERTY(std::optional<QString> unsentTranscript READ unsentTranscript NOTIFY
                   unsentTranscriptChanged)

public:
    static constexpr auto kDefaultAgentName = "default";
    static constexpr qint64 kAgentWaitTimeoutMs = 120'000;
    // How long a message waits for the gateway connection to come back (after a drop, or when
    // there was none at the send) before it is kept as unsent; a gateway restart takes well
    // under this.
    static constexpr Clock::Duration kReconnectWait = std::chrono::minutes(2);
    // Sends of one message after connection losses, the first one included. A gateway that
    // drops every connection that carries this message does not get it forever.
    static constexpr int kMaxSendAttempts = 3;
    // Longer send delays are taken as this many seconds.
    static constexpr int kMaxCountdownSeconds = 24 * 60 * 60;

    static const QString kMicrophoneWarning;
    static const QString kScreenCaptureWarning;
    static const QString kTranscriptionWarning;
    static const QString kRecordingWarningPrefix;
    static const QString kNotSentError;

    SessionCoordinator(Clock& clock,
                       GatewayClient& gateway,
                       ConfigManager& config,
                       Preferences& preferences,
                       Analytics& analytics,
                       SpeechInput& speech,
                       AudioInput& audio,
                       DesktopContext desktop,
                       QObject* parent = nullptr);
    ~SessionCoordinator() override;
    Q_DISABLE_COPY_MOVE(SessionCoordinator)

    // The push-to-talk key went down; `withShift` adds the screenshot and the page, `withControl`
    // alone starts a new conversation (with Shift: the screenshot is of the whole screen).
    QCoro::Task<> begin(bool withShift, bool withControl);
    // The key came up: finishes the transcript and routes it (send, countdown, cancel, nothing).
    QCoro::Task<> end();
    // Abandons the dictation. A message already on its way still gets its answer.
    QCoro::Task<> cancel();
    // Sends now; only while editing.
    QCoro::Task<> confirmSend();
    // Stops the countdown; only while editing. The message then goes on confirmSend().
    void pauseCountdown();
    // Switches to the next configured agent (sorted by name) and stops the countdown.
    void selectNextAgent();
    // Switches to the configured agent `name` while editing and stops the countdown; false when
    // there is no such agent or nothing is being edited.
    bool selectAgent(const QString& name);
    // When set, every dictation waits in editing for confirmSend() whatever the send delay
    // (headless runs that choose the agent themselves).
    void setHoldsForConfirmation(bool hold) { m_holdsForConfirmation = hold; }
    // Hides the overlay and returns to idle; an exchange still awaiting its reply stays open.
    void dismissOverlay();
    // Sends the current transcript; returns when its outcome has landed.
    QCoro::Task<> send();
    // Sends the message kept as unsent again, as the exchange on screen; returns when its
    // outcome has landed. Nothing happens while a dictation is under way or when no message
    // is kept.
    QCoro::Task<> resend();
    // Keeps the messages not sent in the file at `path` from now on, so that quitting does not
    // lose them, and takes up those an earlier run left there. Called once, before any dictation.
    void keepUnsentIn(const QString& path);
    // Shows the oldest message not sent as the exchange on screen, with its "Not sent" error and
    // the way to resend it; only while idle with the overlay hidden.
    void showUnsent();

    SessionPhase phase() const { return m_phase; }
    std::optional<QString> screenshotBase64() const { return m_screenshotBase64; }
    bool screenshotActiveWindow() const { return m_screenshotActiveWindow; }
    std::optional<QString> browserURL() const { return m_browserURL; }
    std::optional<QString> warning() const { return m_warning; }
    ResponseState responseState() const { return m_responseState; }
    bool isOverlayVisible() const { return m_isOverlayVisible; }
    void setOverlayVisible(bool visible);
    std::optional<QString> sentTranscript() const { return m_sentTranscript; }
    ConversationHistory history() const { return m_history; }
    bool isLoadingHistory() const { return m_isLoadingHistory; }
    QList<ToolStep> progressSteps() const { return m_progressSteps; }
    // The agent's reply as it is being written, while the answer is awaited; empty otherwise.
    QString streamingReply() const { return m_streamingReply; }
    std::optional<Clock::TimePoint> sendStartDate() const { return m_sendStartDate; }
    QString resolvedAgentName() const { return m_resolvedAgentName; }
    std::optional<int> countdown() const { return m_countdown; }
    int countdownTotal() const { return m_countdownTotal; }
    bool isOnboarding() const { return m_isOnboarding; }
    void setOnboarding(bool onboarding);
    std::optional<QString> editedTranscript() const { return m_editedTranscript; }
    void setEditedTranscript(const std::optional<QString>& text);
    // The transcript of the message that could not be sent because the gateway connection was
    // lost and did not come back in time; resend() sends it. Absent when there is none.
    std::optional<QString> unsentTranscript() const;

    // Kept in the preferences; every write starts a new conversation.
    SessionMode sessionMode() const;
    void setSessionMode(SessionMode mode);

    // The text that would be sent now: the edited transcript, else the live one.
    QString currentTranscript() const;
    // The configured names, sorted.
    QStringList availableAgentNames() const;
    // The profile of the chosen agent, or the default profile.
    AgentProfile resolvedAgent() const;
    // The session key a message to `profile` goes to in the current mode.
    QString resolvedSessionKey(const AgentProfile& profile);
    // Whether the conversation history has been fetched for the current conversation.
    bool historyLoaded() const { return m_historyLoaded; }

    SpeechInput& speech() const { return m_speech; }

Q_SIGNALS:
    void phaseChanged();
    void screenshotBase64Changed();
    void screenshotActiveWindowChanged();
    void browserURLChanged();
    void warningChanged();
    void responseStateChanged();
    void isOverlayVisibleChanged();
    void sentTranscriptChanged();
    void historyChanged();
    void isLoadingHistoryChanged();
    void progressStepsChanged();
    void streamingReplyChanged();
    void sendStartDateChanged();
    void resolvedAgentNameChanged();
    void countdownChanged();
    void countdownTotalChanged();
    void isOnboardingChanged();
    void editedTranscriptChanged();
    void unsentTranscriptChanged();

private:
    struct SendPlan;

    void setPhase(SessionPhase phase);
    void setScreenshotBase64(const std::optional<QString>& data);
    void setScreenshotActiveWindow(bool activeWindow);
    void setBrowserURL(const std::optional<QString>& url);
    void setWarning(const std::optional<QString>& warning);
    void setResponseState(const ResponseState& state);
    void setSentTranscript(const std::optional<QString>& text);
    void setHistory(const ConversationHistory& history);
    void setLoadingHistory(bool loading);
    void setProgressSteps(const QList<ToolStep>& steps);
    void setStreamingReply(const QString& text);
    void setSendStartDate(const std::optional<Clock::TimePoint>& date);
    void setResolvedAgentName(const QString& name);
    void setCountdown(std::optional<int> seconds);
    void setCountdownTotal(int seconds);

    AgentProfile profileNamed(const QString& name) const;
    void startNewConversation();
    void clearHistoryLoad();
    void startCountdown(int seconds);
    QCoro::Task<> runCountdown(int seconds, CancellationToken token);
    QCoro::Task<> startSend(SendPlan plan);
    QCoro::Task<> runSend(SendPlan plan, CancellationToken token);
    void keepUnsent(const SendPlan& plan, const QString& reason);
    void finishSend(quint64 sendId, const ResponseState& outcome);
    void trackSessionComplete(bool hadResponse);

    void startEventListener();
    void stopEventListener();
    void handleAgentEvent(const AgentEvent& event);

    void archiveCurrentTurn();
    void pruneHistory();
    void loadHistoryInBackground();
    QCoro::Task<>
    runHistoryLoad(QString sessionKey, qint64 limit, bool wasEmpty, CancellationToken token);

    Clock& m_clock;
    GatewayClient& m_gateway;
    ConfigManager& m_config;
    Preferences& m_preferences;
    Analytics& m_analytics;
    SpeechInput& m_speech;
    AudioInput& m_audio;
    DesktopContext m_desktop;

    SessionPhase m_phase = SessionPhase::Idle;
    std::optional<QString> m_screenshotBase64;
    bool m_screenshotActiveWindow = true;
    std::optional<QString> m_browserURL;
    std::optional<QString> m_warning;
    ResponseState m_responseState;
    bool m_isOverlayVisible = false;
    std::optional<QString> m_sentTranscript;
    ConversationHistory m_history;
    bool m_isLoadingHistory = false;
    QList<ToolStep> m_progressSteps;
    QString m_streamingReply;
    std::optional<Clock::TimePoint> m_sendStartDate;
    QString m_resolvedAgentName = QString::fromLatin1(kDefaultAgentName);
    std::optional<int> m_countdown;
    int m_countdownTotal = 0;
    bool m_isOnboarding = false;
    std::optional<QString> m_editedTranscript;

    AppConfig m_activeConfig;
    std::optional<Clock::TimePoint> m_sessionStartTime;
    std::optional<QString> m_lastAgentName;
    std::optional<QString> m_standaloneSessionKey;
    bool m_historyLoaded = false;
    bool m_holdsForConfirmation = false;

    TaskHandle m_countdownTask;
    TaskHandle m_sendTask;
    bool m_hasSendTask = false; // a send task has been started (it is never cleared)
    TaskHandle m_historyLoadTask;
    bool m_hasHistoryLoadTask = false;

    // The exchange of the send in flight, once it has been closed before its reply came (a new
    // dictation began, or it was cancelled): the reply then goes into that archived turn.
    quint64 m_sendCount = 0;
    // Counts key-downs and cancels: a begin() that finds it moved on is stale.
    quint64 m_dictationCount = 0;
    struct DetachedExchange {
        quint64 sendId = 0;
        QUuid turnId;
    };
    std::optional<DetachedExchange> m_detachedExchange;
    // The messages whose connection was lost for good, oldest first; the exchange on screen
    // when it is one of them, and the turns they became in the history once their exchanges
    // were closed (by idempotency key).
    UnsentMessages m_unsent;
    QString m_unsentOnScreen;
    QHash<QString, QUuid> m_unsentTurns;

    CancellationSource m_lifetime;
};

} // namespace wispen
