#pragma once

#include "SessionBus.h"
#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"
#include "context/Permissions.h"
#include "gateway/ConnectionState.h"
#include "identity/DeviceIdentity.h"
#include "input/KeySource.h"
#include "session/DesktopContext.h"
#include "session/DictationStatus.h"
#include "session/SessionCommandQueue.h"
#include "settings/SettingsEditor.h"
#include "settings/WelcomeStep.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace wispen {

class Analytics;
class AudioInput;
class ConfigManager;
class GatewayClient;
class Preferences;
class PushToTalk;
class SessionCoordinator;
class SpeechInput;
class SpeechTranscriber;
class UpdaterManager;

// The one object that creates the long-lived components, starts them in order and connects
// them: the gateway client, push-to-talk, the session coordinator (made on first use, with the
// transcriber, the microphone and the desktop captures), the command queue every dictation
// command goes through, the status and the session bus service. Lives on the main thread for the
// life of the process. It knows no window: the desktop shell shows the overlay, the tray and the
// windows over it and asks for them through the requests below.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        wispen::ConnectionState connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString modelStatus READ modelStatus NOTIFY modelStatusChanged)

public:
    static const QString kModelsLoading;
    static const QString kModelsReady;
    static const QString kParakeetReady;

    // What the application takes from the desktop. standard() gives the real ones; tests give
    // scripted ones.
    struct Platform {
        std::unique_ptr<KeySource> keySource; // null when no key source works here
        std::function<std::unique_ptr<SpeechTranscriber>(Preferences&)> makeTranscriber;
        std::function<std::unique_ptr<AudioInput>()> makeAudioInput;
        DesktopContext desktop;
        std::function<QCoro::Task<PermissionStatus>()> microphoneStatus;
        std::function<PermissionStatus()> keyboardAccessStatus;
        std::function<bool()> checkScreenCapture;
        std::function<QCoro::Task<>()> warmScreenCapture;

        static Platform standard(Clock& clock);
    };

    AppState(Clock& clock,
             ConfigManager& config,
             Preferences& preferences,
             Analytics& analytics,
             DeviceIdentity identity,
             Platform platform,
             QObject* parent = nullptr);
    ~AppState() override;
    Q_DISABLE_COPY_MOVE(AppState)

    enum class BusService { Registered, AlreadyRunning, NoBus };
    // Offers push-to-talk and the status on the session bus (org.wispen.Wispen). AlreadyRunning
    // when another instance holds the name; `error` then names it.
    BusService registerBusService(QString* error = nullptr);

    // Whether a window can be shown (a display and the desktop shell). With windows, start-up
    // opens the welcome flow until it is done and push-to-talk waits for its permissions step;
    // without, push-to-talk starts at once. Set before init().
    void setHasWindows(bool hasWindows) { m_hasWindows = hasWindows; }
    bool hasWindows() const { return m_hasWindows; }

    // Starts the start-up task; returns at once.
    void init();
    // Completes when the start-up task has returned (the model task may still run).
    QCoro::Task<> startUpFinished();
    // Completes when the model task has returned.
    QCoro::Task<> modelsFinished();

    GatewayClient& gateway() const { return *m_gateway; }
    PushToTalk& ptt() const { return *m_ptt; }
    // The session coordinator, made on first use.
    SessionCoordinator& coordinator();
    // The coordinator's transcriber (makes the coordinator).
    SpeechTranscriber& transcriber();
    bool hasCoordinator() const { return m_coordinator != nullptr; }
    SessionBus* sessionBus() const { return m_sessionBus.get(); }

    ConnectionState connectionState() const { return m_connectionState; }
    QString modelStatus() const { return m_modelStatus; }
    // The configuration loaded at start-up; empty until then.
    const std::optional<AppConfig>& activeConfig() const { return m_activeConfig; }

    // Starts push-to-talk once: with the configured key, or Right Super before the configuration
    // is loaded. Later calls do nothing.
    void startPTTIfNeeded();
    bool isPushToTalkOn() const { return m_pttStarted; }

    // Super+Ctrl+Shift+O: hides the overlay, or brings back the last exchange.
    void toggleOverlay();

    // Every dictation command (key, bus, overlay) goes through this queue.
    SessionCommandQueue& commands() { return m_commands; }
    // The status the session bus, `wispen status` and the overlay read.
    const DictationStatusMonitor& status() const { return m_status; }
    // The edited settings and their automatic save; loaded at start-up.
    SettingsEditor& settings() { return m_settings; }

    // Asks the shell for the welcome window at `step` (or brings it forward).
    void showWelcome(WelcomeStep step);
    // The welcome flow ended (done or skipped): the shell closes its window, push-to-talk starts.
    void completeWelcome();
    // The push-to-talk key's name for texts ("Right Super").
    QString hotkeyName() const;
    Preferences& preferences() const { return m_preferences; }
    ConfigManager& configManager() const { return m_config; }
    Analytics& analytics() const { return m_analytics; }

    // "Settings...": asks the shell for the settings window.
    void showSettings();
    // "Check for Updates...": records the check and reads the update feed now.
    void checkForUpdates();
    // The update check (daily, and from the menu); started at start-up.
    UpdaterManager& updater() const { return *m_updater; }
    // "Quit Wispen": sends the queued usage events, then asks the application to quit.
    void quit();

Q_SIGNALS:
    void connectionStateChanged();
    void modelStatusChanged();
    void settingsRequested();
    void welcomeRequested(wispen::WelcomeStep step);
    // "Check for Updates...": the check runs; the shell shows its window at once.
    void updateCheckRequested();
    void welcomeFinished();

private:
    QCoro::Task<> startUp(CancellationToken token);
    QCoro::Task<> loadModels(CancellationToken token);
    QCoro::Task<> listenPTT(CancellationToken token);
    QCoro::Task<> flushAndQuit(CancellationToken token);
    void decideWelcome(PermissionStatus microphone, PermissionStatus keyboard);
    void setConnectionState(const ConnectionState& state);
    void setModelStatus(const QString& status);
    void applySavedSettings(const AppConfig& config);

    Clock& m_clock;
    ConfigManager& m_config;
    Preferences& m_preferences;
    Analytics& m_analytics;
    Platform m_platform;

    std::unique_ptr<GatewayClient> m_gateway;
    std::unique_ptr<PushToTalk> m_ptt;
    // Made together on first use of coordinator(); the coordinator goes first.
    std::unique_ptr<SpeechTranscriber> m_transcriber;
    std::unique_ptr<SpeechInput> m_speech;
    std::unique_ptr<AudioInput> m_audio;
    std::unique_ptr<SessionCoordinator> m_coordinator;
    std::unique_ptr<SessionBus> m_sessionBus;
    std::unique_ptr<UpdaterManager> m_updater;

    ConnectionState m_connectionState;
    QString m_modelStatus;
    std::optional<AppConfig> m_activeConfig;
    bool m_pttStarted = false;
    bool m_hasWindows = false;

    TaskHandle m_startupTask;
    TaskHandle m_modelTask;
    TaskHandle m_warmUpTask;
    TaskHandle m_pttTask;
    TaskHandle m_quitTask;
    SessionCommandQueue m_commands;
    DictationStatusMonitor m_status;
    SettingsEditor m_settings;
    CancellationSource m_lifetime;
};

} // namespace wispen
