#include "AppState.h"

#include "Logging.h"
#include "SessionBus.h"
#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "context/BrowserURLCapture.h"
#include "context/ScreenshotCapture.h"
#include "gateway/GatewayClient.h"
#include "session/AudioInput.h"
#include "session/MicrophoneAudioInput.h"
#include "session/SessionCoordinator.h"
#include "session/SystemSound.h"
#include "session/TranscriberSpeechInput.h"
#include "voice/PushToTalk.h"
#include "voice/SpeechTranscriber.h"
#include "voice/keys/KeyCodes.h"
#include "voice/keys/KeySources.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace wispen {

const QString AppState::kModelsLoading = QStringLiteral("Loading models...");
const QString AppState::kModelsReady = QStringLiteral("Ready");
const QString AppState::kParakeetReady = QStringLiteral("Parakeet ready");

AppState::Platform AppState::Platform::standard(Clock& clock) {
    Platform platform;
    platform.keySource = keysources::create();
    platform.makeTranscriber = [&clock](Preferences& preferences) {
        return std::make_unique<SpeechTranscriber>(preferences, clock);
    };
    platform.makeAudioInput = [] { return std::make_unique<MicrophoneAudioInput>(); };
    platform.desktop = DesktopContext{
        [](bool activeWindowOnly) { return ScreenshotCapture::capture(activeWindowOnly); },
        [] { return BrowserURLCapture::captureCurrentURL(); },
        [](const QString& name) { SystemSound::play(name); },
    };
    platform.microphoneStatus = [] { return Permissions::microphoneStatus(); };
    platform.keyboardAccessStatus = [] { return Permissions::accessibilityStatus(); };
    platform.checkScreenCapture = [] { return Permissions::checkScreenCapture(); };
    platform.warmScreenCapture = [] { return Permissions::warmScreenCapture(); };
    return platform;
}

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
    , m_modelStatus(kModelsLoading) {
    connect(m_ptt.get(), &PushToTalk::overlayShortcutActivated, this, &AppState::toggleOverlay);
    m_commandTask.start([this](CancellationToken token) { return runCommands(token); });
}

AppState::~AppState() {
    m_lifetime.cancel();
    m_commands.finish();
    m_commandTask.cancel();
    m_pttTask.cancel();
    m_modelTask.cancel();
    m_warmUpTask.cancel();
    m_startupTask.cancel();
}

AppState::BusService AppState::registerBusService(QString* error) {
    if (!m_sessionBus) {
        m_sessionBus = std::make_unique<SessionBus>(
            *m_gateway, [this](SessionBus::Command command) { m_commands.push(command); });
        if (m_coordinator) {
            m_sessionBus->attach(*m_coordinator);
        }
    }
    QString reason;
    switch (m_sessionBus->registerOnBus(&reason)) {
    case SessionBus::Registration::Registered:
        qCInfo(lcApp, "Push-to-talk and status offered on the session bus as %s", kBusService);
        return BusService::Registered;
    case SessionBus::Registration::NameTaken:
        m_sessionBus.reset();
        if (error) {
            *error = reason;
        }
        return BusService::AlreadyRunning;
    case SessionBus::Registration::NoBus:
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
    m_startupTask.start([this](CancellationToken token) { return startUp(token); });
}

QCoro::Task<> AppState::startUpFinished() {
    return m_startupTask.finished();
}

QCoro::Task<> AppState::modelsFinished() {
    return m_modelTask.finished();
}

SessionCoordinator& AppState::coordinator() {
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
        if (m_sessionBus) {
            m_sessionBus->attach(*m_coordinator);
        }
    }
    return *m_coordinator;
}

SpeechTranscriber& AppState::transcriber() {
    coordinator();
    return *m_transcriber;
}

void AppState::setConnectionState(const ConnectionState& state) {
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
    m_activeConfig = config;
    if (config.apiBaseURL) {
        qCInfo(lcApp, "API base URL override: %s", qPrintable(*config.apiBaseURL));
        m_analytics.setBaseUrl(*config.apiBaseURL);
    }

    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) {
        version = QStringLiteral("dev");
    }
    m_analytics.track(QStringLiteral("app.launch"),
                      {{QStringLiteral("version"), version},
                       {QStringLiteral("os_version"), QSysInfo::prettyProductName()}});

    // The updater starts here once there is one.

    connect(m_gateway.get(), &GatewayClient::stateChanged, this, &AppState::setConnectionState);
    setConnectionState(m_gateway->state());
    qCInfo(lcApp, "Config loaded, gateway URL: %s", qPrintable(config.gateway.url));
    m_gateway->connect(config.gateway);

    // The audio server is asked off the main thread; everything after this runs without
    // suspending, so nothing sees a half-wired application.
    const PermissionStatus microphone = co_await m_platform.microphoneStatus();
    if (token.isCancelled()) {
        co_return;
    }
    const bool startsPushToTalk = decideWelcome(microphone, m_platform.keyboardAccessStatus());

    if (const auto engine = transcriptionEngineType::fromString(config.voice.engine)) {
        transcriber().setPreferredEngine(*engine);
    }

    if (m_platform.checkScreenCapture()) {
        m_warmUpTask.start([this](CancellationToken) { return m_platform.warmScreenCapture(); });
    }

    setModelStatus(kModelsReady);
    m_modelTask.start([this](CancellationToken modelToken) { return loadModels(modelToken); });

    if (startsPushToTalk) {
        startPTTIfNeeded();
    }

    // The overlay (its Escape, Enter and interaction callbacks and the loop that follows the
    // coordinator) is wired here once there is one; its shortcut comes through push-to-talk's
    // key source (toggleOverlay()).
}

// What start-up does about onboarding; true when push-to-talk starts now. There is no welcome
// flow yet, so every launch takes the path of a finished one: push-to-talk starts with the
// configured key, and what the flow would have asked for is logged with what still works without
// it. The welcome flow replaces this.
bool AppState::decideWelcome(PermissionStatus microphone, PermissionStatus keyboard) {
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
    return true;
}

void AppState::startPTTIfNeeded() {
    if (m_pttStarted) {
        return;
    }
    m_pttStarted = true;
    const quint16 keyCode =
        m_activeConfig ? m_activeConfig->hotkey.keyCode : PushToTalk::kDefaultKeyCode;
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
    m_pttTask.start([this](CancellationToken token) { return listenPTT(token); });
}

QCoro::Task<> AppState::listenPTT(CancellationToken token) {
    using Command = SessionBus::Command;
    while (const auto event = co_await m_ptt->events().next(token)) {
        if (token.isCancelled()) {
            co_return;
        }
        switch (event->kind) {
        case PTTEvent::Kind::Began:
            m_commands.push(
                event->withShift
                    ? (event->withControl ? Command::BeginShiftControl : Command::BeginShift)
                    : (event->withControl ? Command::BeginControl : Command::Begin));
            break;
        case PTTEvent::Kind::Ended:
            m_commands.push(Command::End);
            break;
        case PTTEvent::Kind::Cancelled:
            m_commands.push(Command::Cancel);
            break;
        }
    }
}

// Each command is handled to its end before the next is taken: a release that comes while the
// dictation is still starting ends it only after begin() has returned, whether the key or the
// bus sent either.
QCoro::Task<> AppState::runCommands(CancellationToken token) {
    using Command = SessionBus::Command;
    while (const auto command = co_await m_commands.next(token)) {
        if (token.isCancelled()) {
            co_return;
        }
        SessionCoordinator& session = coordinator();
        switch (*command) {
        case Command::Begin:
            co_await session.begin(false, false);
            break;
        case Command::BeginShift:
            co_await session.begin(true, false);
            break;
        case Command::BeginControl:
            co_await session.begin(false, true);
            break;
        case Command::BeginShiftControl:
            co_await session.begin(true, true);
            break;
        case Command::End:
            co_await session.end();
            break;
        case Command::Cancel:
            co_await session.cancel();
            break;
        case Command::Toggle:
            // One key for both edges: a recording ends, anything else starts one.
            if (session.phase() == SessionPhase::Recording) {
                co_await session.end();
            } else {
                co_await session.begin(false, false);
            }
            break;
        }
        if (token.isCancelled()) {
            co_return;
        }
    }
}

QCoro::Task<> AppState::loadModels(CancellationToken token) {
    SpeechTranscriber& speech = transcriber();
    co_await speech.loadModels();
    if (token.isCancelled()) {
        co_return;
    }
    ParakeetModelManager* manager = speech.parakeetManager();
    if (manager && manager->isReady()) {
        setModelStatus(kParakeetReady);
        qCInfo(lcApp, "Parakeet TDT models ready");
    } else {
        const QString reason = manager ? manager->state().message : QStringLiteral("no model");
        qCWarning(lcApp, "Parakeet download failed: %s", qPrintable(reason));
    }
}

void AppState::toggleOverlay() {
    SessionCoordinator& session = coordinator();
    if (session.isOverlayVisible()) {
        session.dismissOverlay();
    } else if (session.phase() == SessionPhase::Done || session.sentTranscript()) {
        session.setOverlayVisible(true);
    }
}

} // namespace wispen
