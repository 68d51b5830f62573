/*
 * Wires the application's long-lived parts together and starts them in order. The constructor
 * builds the gateway client, push-to-talk, command queue, status and settings editor. The session
 * coordinator, with its transcriber, speech and audio inputs, is built lazily by coordinator() the
 * first time anything asks for it. init() runs startUp() as a cancellable task: it loads the
 * configuration, connects the gateway, checks permissions to choose the welcome step, then starts
 * the screen-capture warm-up and model loading as separate tasks. Push-to-talk starts once, either
 * from start-up or when the welcome flow completes, and its key events become queued session
 * commands.
 */
#include "AppState.h"

#include "Logging.h"
#include "SessionBus.h"
#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "context/BrowserURLCapture.h"
#include "context/ScreenshotCapture.h"
#include "gateway/GatewayClient.h"
#include "input/KeyCodes.h"
#include "input/KeySources.h"
#include "input/PushToTalk.h"
#include "session/AudioInput.h"
#include "session/MicrophoneAudioInput.h"
#include "session/SessionCoordinator.h"
#include "session/SystemSound.h"
#include "session/TranscriberSpeechInput.h"
#include "settings/WelcomeStep.h"
#include "update/UpdaterManager.h"
#include "voice/SpeechTranscriber.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

namespace wispen {

namespace {

// The version usage events carry: the application's, "dev" when it has none.
QString shortVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("dev") : version;
}

} // namespace

// Texts that modelStatus() reports: kModelsLoading until start-up, kModelsReady once start-up
// reaches model loading, kParakeetReady only when Parakeet's models load.
const QString AppState::kModelsLoading = QStringLiteral("Loading models...");
const QString AppState::kModelsReady = QStringLiteral("Ready");
const QString AppState::kParakeetReady = QStringLiteral("Parakeet ready");

// The transcriber factory captures `clock` by reference, so the clock must outlive every
// transcriber the platform makes.
AppState::Platform AppState::Platform::standard(Clock& clock) {
    Platform platform;
    platform.keySource = keysources::create();
    // Called lazily by coordinator(), not here, so no transcriber exists until something needs the
    // coordinator.
    platform.makeTranscriber = [&clock](Preferences& preferences) {
        return std::make_unique<SpeechTranscriber>(preferences, clock);
    };
    platform.makeAudioInput = [] { return std::make_unique<MicrophoneAudioInput>(); };
    platform.desktop = DesktopContext{
        [](bool activeWindowOnly) { return ScreenshotCapture::capture(activeWindowOnly); },
        [] { return BrowserURLCapture::captureCurrentURL(); },
        [](const QString& name) { SystemSound::play(name); },
    };
    // Each permission check is deferred to a lambda so that start-up asks at its own time and
    // tests can replace the answer.
    platform.microphoneStatus = [] { return Permissions::microphoneStatus(); };
    platform.keyboardAccessStatus = [] { return Permissions::accessibilityStatus(); };
    platform.checkScreenCapture = [] { return Permissions::checkScreenCapture(); };
    platform.warmScreenCapture = [] { return Permissions::warmScreenCapture(); };
    return platform;
}

// Member order matters here: m_platform is declared before m_ptt, so its key source is already
// moved in when m_ptt takes it, leaving m_platform.keySource null. m_status needs m_gateway built
// first. m_commands and m_settings only store lambdas, so the coordinator is still not built by
// this constructor.
AppState::AppState(Clock& clock,
                   ConfigManager& config,
                   Preferences& preferences,
                   Analytics& analytics,
                   DeviceIdentity identity,
                   Platform platform,
                   QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_config(config)
    , m_preferences(preferences)
    , m_analytics(analytics)
    , m_platform(std::move(platform))
    , m_gateway(std::make_unique<GatewayClient>(clock, std::move(identity)))
    , m_ptt(std::make_unique<PushToTalk>(std::move(m_platform.keySource)))
    , m_modelStatus(kModelsLoading)
    , m_commands([this]() -> SessionCoordinator& { return coordinator(); })
    , m_status(*m_gateway)
    , m_settings(
          clock,
          config,
          [this] { return transcriptionEngineType::toString(transcriber().preferredEngine()); },
          [this](const AppConfig& saved) { applySavedSettings(saved); }) {
    m_updater = std::make_unique<UpdaterManager>(clock, preferences, &analytics);
    // The overlay shortcut arrives through push-to-talk's key source, so it works wherever
    // push-to-talk does.
    connect(m_ptt.get(), &PushToTalk::overlayShortcutActivated, this, &AppState::toggleOverlay);
}

// The destructor body runs before any member is destroyed, so each task, all of which use `this`,
// is cancelled while the members it reads still exist.
AppState::~AppState() {
    m_lifetime.cancel();
    m_quitTask.cancel();
    m_pttTask.cancel();
    m_modelTask.cancel();
    m_warmUpTask.cancel();
    m_startupTask.cancel();
}

// The SessionBus object is made once and reused by later calls. After a failed registration it is
// reset, so sessionBus() is null and startPTTIfNeeded() warns without suggesting the bus commands.
AppState::BusService AppState::registerBusService(QString* error) {
    if (!m_sessionBus) {
        m_sessionBus = std::make_unique<SessionBus>(m_status, m_commands);
        connect(
            m_sessionBus.get(), &SessionBus::showSettingsRequested, this, &AppState::showSettings);
    }
    QString reason;
    switch (m_sessionBus->registerOnBus(&reason)) {
    case SessionBus::Registration::Registered:
        qCInfo(lcApp, "Push-to-talk and status offered on the session bus as %s", kBusService);
        return BusService::Registered;
    case SessionBus::Registration::NameTaken:
        // Another instance owns the name: this one keeps no bus object and reports the reason
        // without logging it.
        m_sessionBus.reset();
        if (error) {
            *error = reason;
        }
        return BusService::AlreadyRunning;
    case SessionBus::Registration::NoBus:
        // NoBus falls through to the shared clean-up and warning below.
        break;
    }
    m_sessionBus.reset();
    qCWarning(lcApp,
              "Not on the session bus (%s): wispen ptt and wispen status cannot reach this "
              "instance",
              qPrintable(reason));
    if (error) {
        *error = reason;
    }
    return BusService::NoBus;
}

void AppState::init() {
    qCInfo(lcApp, "AppState init");
    // Returns before start-up finishes; startUpFinished() lets callers await it.
    m_startupTask.start([this](CancellationToken token) { return startUp(token); });
}

QCoro::Task<> AppState::startUpFinished() {
    return m_startupTask.finished();
}

QCoro::Task<> AppState::modelsFinished() {
    return m_modelTask.finished();
}

SessionCoordinator& AppState::coordinator() {
    // Built in dependency order: the speech input wraps the transcriber, and the coordinator
    // borrows the speech input, audio input, gateway and desktop captures by reference. This is
    // why these owners must stay alive as long as the coordinator.
    if (!m_coordinator) {
        m_transcriber = m_platform.makeTranscriber(m_preferences);
        m_speech = std::make_unique<TranscriberSpeechInput>(*m_transcriber);
        m_audio = m_platform.makeAudioInput();
        m_coordinator = std::make_unique<SessionCoordinator>(m_clock,
                                                             *m_gateway,
                                                             m_config,
                                                             m_preferences,
                                                             m_analytics,
                                                             *m_speech,
                                                             *m_audio,
                                                             m_platform.desktop);
        // Unsent dictations are kept beside the configuration file: for a configuration at
        // /a/b/config.json this is /a/b/unsent.json.
        m_coordinator->keepUnsentIn(
            QFileInfo(m_config.configPath()).dir().filePath(QStringLiteral("unsent.json")));
        m_status.attach(*m_coordinator);
    }
    return *m_coordinator;
}

SpeechTranscriber& AppState::transcriber() {
    // Called only for its side effect: it guarantees m_transcriber has been made.
    coordinator();
    return *m_transcriber;
}

void AppState::setConnectionState(const ConnectionState& state) {
    // Signals only on a real change, so a repeated state from the gateway does not refresh
    // listeners.
    if (m_connectionState != state) {
        m_connectionState = state;
        Q_EMIT connectionStateChanged();
    }
}

void AppState::setModelStatus(const QString& status) {
    if (m_modelStatus != status) {
        m_modelStatus = status;
        Q_EMIT modelStatusChanged();
    }
}

QCoro::Task<> AppState::startUp(CancellationToken token) {
    const AppConfig config = m_config.load();
    // Kept so that hotkeyName(), startPTTIfNeeded() and the status badge read the start-up
    // configuration rather than later edits.
    m_activeConfig = config;
    if (config.apiBaseURL) {
        qCInfo(lcApp, "API base URL override: %s", qPrintable(*config.apiBaseURL));
        m_analytics.setBaseUrl(*config.apiBaseURL);
    }

    const QString version = shortVersion();
    m_analytics.track(QStringLiteral("app.launch"),
                      {{QStringLiteral("version"), version},
                       {QStringLiteral("os_version"), QSysInfo::prettyProductName()}});

    m_updater->start();

    // Connected before connect() is called and seeded with the current state, so no transition
    // between the two is missed.
    connect(m_gateway.get(), &GatewayClient::stateChanged, this, &AppState::setConnectionState);
    setConnectionState(m_gateway->state());
    qCInfo(lcApp, "Config loaded, gateway URL: %s", qPrintable(config.gateway.url));
    m_gateway->connect(config.gateway);

    // The audio server is asked off the main thread; everything after this runs without
    // suspending, so nothing sees a half-wired application.
    const PermissionStatus microphone = co_await m_platform.microphoneStatus();
    // The suspension above is the only point where the task can be cancelled; after it, every step
    // runs without pausing.
    if (token.isCancelled()) {
        co_return;
    }
    decideWelcome(microphone, m_platform.keyboardAccessStatus());

    // An engine name the parser does not recognise leaves the transcriber's own preference in
    // place.
    if (const auto engine = transcriptionEngineType::fromString(config.voice.engine)) {
        transcriber().setPreferredEngine(*engine);
    }
    // From here on a change of engine is saved with the settings (after the copy above, which
    // would only write back what was read).
    m_settings.load();
    connect(&transcriber(),
            &SpeechTranscriber::preferredEngineChanged,
            &m_settings,
            &SettingsEditor::engineChanged);

    // Warm-up runs only when screen capture is available, as its own task so start-up does not
    // wait for it.
    if (m_platform.checkScreenCapture()) {
        m_warmUpTask.start([this](CancellationToken) { return m_platform.warmScreenCapture(); });
    }

    // The status reads Ready before the models load: dictation is usable already, and
    // kParakeetReady is set later if Parakeet's models load.
    setModelStatus(kModelsReady);
    m_modelTask.start([this](CancellationToken modelToken) { return loadModels(modelToken); });

    // Push-to-talk waits until the welcome flow is past its permissions step; without windows
    // there is no flow to wait for.
    if (!m_hasWindows || welcomeStep::persisted(m_preferences) >= WelcomeStep::SessionMode) {
        startPTTIfNeeded();
    }
    // What an earlier run could not send comes back on screen with the way to resend it (not
    // over the welcome flow).
    if (m_hasWindows && welcomeStep::persisted(m_preferences) == WelcomeStep::Done) {
        coordinator().showUnsent();
    }

    // The overlay (its Escape, Enter and interaction callbacks and the loop that follows the
    // coordinator) is wired here once there is one; its shortcut comes through push-to-talk's
    // key source (toggleOverlay()).
}

// Whether the welcome flow opens, and at which step. A missing permission sends a user who got
// past the gateway back to the permissions step. Without windows (no display) nothing can be
// shown: what the flow would have asked for is logged with what still works without it.
void AppState::decideWelcome(PermissionStatus microphone, PermissionStatus keyboard) {
    // Keyboard access not determined yet (a portal that binds the shortcut once push-to-talk
    // starts) does not send a user back: only a refusal does.
    const bool required =
        microphone == PermissionStatus::Granted && keyboard != PermissionStatus::Denied;
    // There is no window to open, so the missing permissions are only logged and no welcome step
    // is stored.
    if (!m_hasWindows) {
        if (microphone != PermissionStatus::Granted) {
            qCWarning(lcApp,
                      "Microphone %s: connect a microphone and check your sound settings; until "
                      "then a dictation shows a warning",
                      qPrintable(toString(microphone)));
        }
        if (keyboard != PermissionStatus::Granted) {
            qCWarning(lcApp,
                      "Keyboard access %s: the push-to-talk key may not be seen in other programs",
                      qPrintable(toString(keyboard)));
        }
        return;
    }
    const WelcomeStep step = welcomeStep::persisted(m_preferences);
    // Permissions are missing: a user still before the permissions step restarts at HowItWorks.
    // Anyone later, even a user marked Done, is sent back to Permissions, and that step is stored.
    if (!required) {
        if (step == WelcomeStep::HowItWorks || step == WelcomeStep::Gateway) {
            showWelcome(WelcomeStep::HowItWorks);
        } else {
            welcomeStep::store(m_preferences, WelcomeStep::Permissions);
            showWelcome(WelcomeStep::Permissions);
        }
    } else if (step != WelcomeStep::Done) {
        showWelcome(step);
    }
}

void AppState::showWelcome(WelcomeStep step) {
    qCInfo(lcApp, "Welcome flow at %s", qPrintable(welcomeStep::toString(step)));
    Q_EMIT welcomeRequested(step);
}

void AppState::completeWelcome() {
    qCInfo(lcApp, "Welcome flow complete");
    Q_EMIT welcomeFinished();
    // Push-to-talk starts only once, so a welcome that was already past its permissions step adds
    // nothing here.
    startPTTIfNeeded();
}

QString AppState::hotkeyName() const {
    const quint16 keyCode =
        m_activeConfig ? m_activeConfig->hotkey.keyCode : PushToTalk::kDefaultKeyCode;
    // A key code with no known name reads as "your hotkey" in texts.
    return keys::isNamedKey(keyCode) ? keys::keyName(keyCode) : QStringLiteral("your hotkey");
}

void AppState::startPTTIfNeeded() {
    if (m_pttStarted) {
        return;
    }
    // Set before trying the key, so a failed start is not retried by later calls.
    m_pttStarted = true;
    const quint16 keyCode =
        m_activeConfig ? m_activeConfig->hotkey.keyCode : PushToTalk::kDefaultKeyCode;
    // Taps shorter than the configured minimum hold send nothing.
    if (m_activeConfig) {
        m_ptt->setMinimumHold(
            std::chrono::milliseconds(m_activeConfig->hotkey.minimumHoldMs.value_or(0)));
    }
    if (!m_ptt->start(keyCode)) {
        if (m_sessionBus) {
            qCWarning(lcApp,
                      "The push-to-talk key is not available; bind \"wispen ptt begin\" and "
                      "\"wispen ptt end\" (or \"wispen ptt toggle\") to a key in the desktop's "
                      "settings instead");
        } else {
            qCWarning(lcApp, "The push-to-talk key is not available; dictation is off");
        }
    }
    // The listener starts even when start() failed.
    m_pttTask.start([this](CancellationToken token) { return listenPTT(token); });
}

QCoro::Task<> AppState::listenPTT(CancellationToken token) {
    // Each event is awaited with the token, and the loop ends when next() yields nothing.
    while (const auto event = co_await m_ptt->events().next(token)) {
        if (token.isCancelled()) {
            co_return;
        }
        switch (event->kind) {
        case PTTEvent::Kind::Began:
            // Shift and Control held with the key choose the kind of begin command.
            m_commands.post(beginCommand(event->withShift, event->withControl));
            break;
        case PTTEvent::Kind::Ended:
            m_commands.post(SessionCommand::End);
            break;
        case PTTEvent::Kind::Cancelled:
            m_commands.post(SessionCommand::Cancel);
            break;
        }
    }
}

QCoro::Task<> AppState::loadModels(CancellationToken token) {
    // Builds the coordinator if nothing has yet.
    SpeechTranscriber& speech = transcriber();
    co_await speech.loadModels();
    if (token.isCancelled()) {
        co_return;
    }
    ParakeetModelManager* manager = speech.parakeetManager();
    // A missing manager or a failed download leaves the status at kModelsReady; only the log tells
    // the difference.
    if (manager && manager->isReady()) {
        setModelStatus(kParakeetReady);
        qCInfo(lcApp, "Parakeet TDT models ready");
    } else {
        const QString reason = manager ? manager->state().message : QStringLiteral("no model");
        qCWarning(lcApp, "Parakeet download failed: %s", qPrintable(reason));
    }
}

// A saved change takes effect at once: the gateway reconnects (its URL or token may have
// changed) and push-to-talk follows a new key.
void AppState::applySavedSettings(const AppConfig& config) {
    // Reconnects on every save, even when the gateway settings did not change.
    m_gateway->connect(config.gateway);
    // The start-up configuration stays the one the menu shows; only the key follows.
    if (m_activeConfig && m_activeConfig->hotkey != config.hotkey) {
        // A change to the minimum hold alone updates the hold without restarting the key. A new
        // key code restarts push-to-talk only if it is already running; otherwise the later start
        // reads it from m_activeConfig.
        const bool newKey = m_activeConfig->hotkey.keyCode != config.hotkey.keyCode;
        m_activeConfig->hotkey = config.hotkey;
        m_ptt->setMinimumHold(std::chrono::milliseconds(config.hotkey.minimumHoldMs.value_or(0)));
        if (m_pttStarted && newKey) {
            m_ptt->start(config.hotkey.keyCode);
        }
    }
}

void AppState::showSettings() {
    Q_EMIT settingsRequested();
}

void AppState::checkForUpdates() {
    m_updater->checkForUpdates();
    Q_EMIT updateCheckRequested();
}

void AppState::quit() {
    // While a flush is under way further quit requests are ignored, so the flush runs once.
    if (m_quitTask.isRunning()) {
        return;
    }
    m_quitTask.start([this](CancellationToken token) { return flushAndQuit(token); });
}

QCoro::Task<> AppState::flushAndQuit(CancellationToken token) {
    qCInfo(lcApp, "Quitting after the last usage-event flush");
    co_await m_analytics.flush();
    // Cancelled when AppState is destroyed mid-flush: then the application is not told to quit
    // from here.
    if (token.isCancelled()) {
        co_return;
    }
    QCoreApplication::quit();
}

void AppState::toggleOverlay() {
    SessionCoordinator& session = coordinator();
    // A visible overlay is always dismissed. A hidden one reappears only when there is something
    // to show (a finished session or a sent transcript); otherwise the shortcut does nothing.
    if (session.isOverlayVisible()) {
        session.dismissOverlay();
    } else if (session.phase() == SessionPhase::Done || session.sentTranscript()) {
        session.setOverlayVisible(true);
    }
}

} // namespace wispen
