#include "AppState.h"

#include "Await.h"
#include "LocalHttpServer.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ScriptedGateway.h"
#include "ScriptedKeySource.h"
#include "ScriptedParakeetRuntime.h"
#include "ScriptedSpeech.h"
#include "ScriptedTranscriptionEngine.h"
#include "analytics/Analytics.h"
#include "async/Completion.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "gateway/GatewayClient.h"
#include "identity/DeviceIdentity.h"
#include "input/KeyCodes.h"
#include "input/PushToTalk.h"
#include "session/SessionCoordinator.h"
#include "voice/SpeechTranscriber.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using namespace wispen::test;

namespace {

// A session bus of the test's own, in place before anything in the process connects to one.
class PrivateSessionBus : public ::testing::Environment {
public:
    static bool isRunning() { return s_running; }

    void SetUp() override {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"),
                        QStringLiteral("--nofork"),
                        QStringLiteral("--print-address")});
        if (m_daemon.waitForReadyRead(5'000)) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_daemon.readLine().trimmed());
            s_running = true;
        }
    }
    void TearDown() override {
        m_daemon.terminate();
        m_daemon.waitForFinished(5'000);
    }

private:
    QProcess m_daemon;
    static inline bool s_running = false;
};

[[maybe_unused]] const auto* const kPrivateSessionBus =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

class AppStateTest : public ::testing::Test {
protected:
    AppStateTest() { analytics.setBaseUrl(events.baseUrl()); }

    void writeConfig(QJsonObject voice, QJsonObject extra = {}) {
        voice.insert(QStringLiteral("locale"), "en-US");
        if (!voice.contains(QStringLiteral("sendDelay"))) {
            voice.insert(QStringLiteral("sendDelay"), -1);
        }
        QJsonObject root{
            {QStringLiteral("gateway"),
             QJsonObject{{QStringLiteral("url"), gateway.url()}, {QStringLiteral("token"), "t"}}},
            {QStringLiteral("voice"), voice},
        };
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            root.insert(it.key(), it.value());
        }
        QFile file(dir.path() + QStringLiteral("/config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(root).toJson());
        file.close();
        config.invalidate();
    }

    // The archive the scripted runtime converts; without it the manager would download one.
    void provideModelArchive() {
        QFile archive(modelLocation().archivePath());
        ASSERT_TRUE(archive.open(QIODevice::WriteOnly));
        archive.write("weights");
    }

    parakeetfiles::Location modelLocation() const {
        return {dir.path() + QStringLiteral("/models"),
                QUrl(QStringLiteral("http://127.0.0.1:9/"))};
    }

    AppState::Platform platform() {
        AppState::Platform p;
        auto source = std::make_unique<ScriptedKeySource>();
        keys = source.get();
        p.keySource = std::move(source);
        p.makeTranscriber = [this](Preferences& prefs) {
            QDir().mkpath(modelLocation().directory);
            auto manager = std::make_unique<ParakeetModelManager>(
                std::make_shared<ScriptedParakeetRuntime>(parakeetScript), modelLocation());
            return std::make_unique<SpeechTranscriber>(
                prefs,
                std::move(manager),
                [this](TranscriptionEngineType type, std::shared_ptr<const ParakeetModels>) {
                    auto record = std::make_shared<ScriptedEngineRecord>();
                    record->type = type;
                    engines.push_back(record);
                    return std::make_unique<ScriptedTranscriptionEngine>(
                        ScriptedTranscriptionEngine::Script{{}, finalText}, record);
                });
        };
        p.makeAudioInput = [this] {
            auto input = std::make_unique<ScriptedAudioInput>();
            audio = input.get();
            return input;
        };
        p.desktop.captureScreenshot = [this](bool) -> QCoro::Task<std::optional<QByteArray>> {
            co_return co_await screenshot->wait();
        };
        p.desktop.captureBrowserURL = []() -> QCoro::Task<std::optional<QString>> {
            co_return std::nullopt;
        };
        p.desktop.playSound = [](const QString&) {};
        p.microphoneStatus = []() -> QCoro::Task<PermissionStatus> {
            co_return PermissionStatus::Granted;
        };
        p.keyboardAccessStatus = [] { return PermissionStatus::Granted; };
        p.checkScreenCapture = [] { return false; };
        p.warmScreenCapture = []() -> QCoro::Task<> { co_return; };
        return p;
    }

    std::unique_ptr<AppState> makeApp() {
        auto app = std::make_unique<AppState>(
            clock, config, preferences, analytics, DeviceIdentity::generate(), platform());
        QObject::connect(app.get(), &AppState::modelStatusChanged, [this, raw = app.get()] {
            modelStatuses << raw->modelStatus();
        });
        return app;
    }

    // Starts the application and waits for its start-up task and its model task.
    std::unique_ptr<AppState> startApp() {
        auto app = makeApp();
        app->init();
        EXPECT_TRUE(awaitFor(app->startUpFinished()));
        EXPECT_TRUE(awaitFor(app->modelsFinished()));
        return app;
    }

    void press(std::uint64_t flags = 0) {
        keys->deliver({KeyEvent::Kind::FlagsChanged, keys::kRightSuper, flags | keys::kFlagSuper});
    }
    void release() { keys->deliver({KeyEvent::Kind::FlagsChanged, keys::kRightSuper, 0}); }

    QTemporaryDir dir;
    ManualClock clock;
    ScriptedGateway gateway;
    LocalHttpServer events;
    ConfigManager config{clock, dir.path(), dir.path()};
    Preferences preferences{dir.path() + QStringLiteral("/preferences.conf")};
    Analytics analytics{clock, QStringLiteral("device"), true};

    std::shared_ptr<ParakeetScript> parakeetScript = std::make_shared<ParakeetScript>();
    QString finalText = QStringLiteral("hello there");
    ScriptedKeySource* keys = nullptr;
    ScriptedAudioInput* audio = nullptr;
    std::vector<std::shared_ptr<ScriptedEngineRecord>> engines;
    std::shared_ptr<Completion<std::optional<QByteArray>>> screenshot =
        Completion<std::optional<QByteArray>>::create();
    QStringList modelStatuses;
};

TEST_F(AppStateTest, StartUpConnectsMirrorsTheGatewayAndStartsPushToTalkWithTheConfiguredKey) {
    writeConfig({{QStringLiteral("engine"), "auto"}},
                {{QStringLiteral("apiBaseURL"), events.baseUrl()},
                 {QStringLiteral("hotkey"), QJsonObject{{QStringLiteral("keyCode"), 58}}}});
    LogCapture logs;
    auto app = makeApp();
    EXPECT_EQ(app->connectionState(), ConnectionState::disconnected());
    EXPECT_EQ(app->modelStatus(), "Loading models...");
    EXPECT_FALSE(app->hasCoordinator());
    app->init();
    ASSERT_TRUE(awaitFor(app->startUpFinished()));

    ASSERT_TRUE(spinUntil([&] { return app->connectionState() == ConnectionState::connected(); }));
    EXPECT_TRUE(app->hasCoordinator());
    EXPECT_TRUE(app->isPushToTalkOn());
    EXPECT_EQ(keys->startedWith, std::vector<std::uint16_t>{58});
    EXPECT_EQ(app->sessionBus(), nullptr) << "the bus service is offered only when asked for";

    const QStringList lines = logs.messages(QStringLiteral("wispen.app"));
    const auto at = [&](const QString& line) { return lines.indexOf(line); };
    EXPECT_GE(at("AppState init"), 0) << lines.join('\n').toStdString();
    EXPECT_LT(at("AppState init"), at("API base URL override: " + events.baseUrl()));
    EXPECT_LT(at("API base URL override: " + events.baseUrl()),
              at("Config loaded, gateway URL: " + gateway.url()));

    // The launch event goes to the configured base URL with the version and the system.
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_EQ(events.requests().size(), 1);
    const QJsonArray posted = QJsonDocument::fromJson(events.requests().first().body)
                                  .object()
                                  .value(QStringLiteral("events"))
                                  .toArray();
    ASSERT_FALSE(posted.isEmpty());
    const QJsonObject launch = posted.first().toObject();
    EXPECT_EQ(launch.value(QStringLiteral("name")).toString(), "app.launch")
        << QJsonDocument(launch).toJson().toStdString();
    const QJsonObject properties = launch.value(QStringLiteral("properties")).toObject();
    EXPECT_FALSE(properties.value(QStringLiteral("version")).toString().isEmpty());
    EXPECT_FALSE(properties.value(QStringLiteral("os_version")).toString().isEmpty());

    // The mirror follows the gateway afterwards too.
    gateway.closeClient();
    EXPECT_TRUE(spinUntil([&] { return app->connectionState() != ConnectionState::connected(); }));
}

TEST_F(AppStateTest, ConfiguredEngineOverwritesTheStoredPreferenceOnlyWhenItIsAKnownName) {
    struct Row {
        const char* name;
        const char* configured;
        const char* stored;
        const char* expected;
    };
    const Row rows[] = {
        {"capitalised name is ignored", "Parakeet", "apple", "apple"},
        {"empty text is ignored", "", "parakeet", "parakeet"},
        {"apple overwrites", "apple", "parakeet", "apple"},
        {"parakeet overwrites", "parakeet", "apple", "parakeet"},
        {"auto overwrites", "auto", "apple", "auto"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeConfig({{QStringLiteral("engine"), row.configured}});
        preferences.setTranscriptionEngine(QString::fromLatin1(row.stored));
        auto app = makeApp();
        app->init();
        ASSERT_TRUE(awaitFor(app->startUpFinished()));
        EXPECT_EQ(preferences.transcriptionEngine(), row.expected);
        EXPECT_TRUE(awaitFor(app->modelsFinished()));
    }
}

TEST_F(AppStateTest, ModelStatusEndsInParakeetReadyOrStaysReadyWhenTheModelFails) {
    struct Row {
        const char* name;
        bool archive;
        QString convertError;
        QStringList statuses;
        QString logLine;
    };
    const Row rows[] = {
        {"model converted and loaded",
         true,
         {},
         {"Ready", "Parakeet ready"},
         QStringLiteral("Parakeet TDT models ready")},
        {"conversion fails",
         true,
         QStringLiteral("archive is damaged"),
         {"Ready"},
         QStringLiteral("Parakeet download failed: archive is damaged")},
        {"download fails", false, {}, {"Ready"}, QStringLiteral("Parakeet download failed: ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(modelLocation().directory).removeRecursively();
        QDir().mkpath(modelLocation().directory);
        if (row.archive) {
            provideModelArchive();
        }
        parakeetScript->convertError = row.convertError;
        writeConfig({{QStringLiteral("engine"), "auto"}});
        modelStatuses.clear();
        LogCapture logs;
        auto app = startApp();
        EXPECT_EQ(modelStatuses, row.statuses);
        const QStringList lines = logs.messages(QStringLiteral("wispen.app"));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(row.logLine);
        })) << lines.join('\n').toStdString();
    }
}

TEST_F(AppStateTest, StartPTTIfNeededStartsMonitoringOnce) {
    // Before start-up has loaded a configuration: Right Super.
    auto app = makeApp();
    app->startPTTIfNeeded();
    app->startPTTIfNeeded();
    EXPECT_EQ(keys->startedWith, std::vector<std::uint16_t>{54});

    // Start-up after that does not start it a second time.
    writeConfig({{QStringLiteral("engine"), "auto"}},
                {{QStringLiteral("hotkey"), QJsonObject{{QStringLiteral("keyCode"), 61}}}});
    app->init();
    ASSERT_TRUE(awaitFor(app->startUpFinished()));
    EXPECT_EQ(keys->startedWith, std::vector<std::uint16_t>{54});
    EXPECT_TRUE(awaitFor(app->modelsFinished()));
}

TEST_F(AppStateTest, AFailingKeySourceLeavesTheApplicationRunningAndDictationsReachable) {
    writeConfig({{QStringLiteral("engine"), "apple"}});
    // The advice names the bus commands only when they can reach this instance.
    ASSERT_TRUE(PrivateSessionBus::isRunning());
    auto app = makeApp();
    keys->failStart = true;
    ASSERT_EQ(app->registerBusService(), AppState::BusService::Registered);
    LogCapture logs;
    app->init();
    ASSERT_TRUE(awaitFor(app->startUpFinished()));
    EXPECT_TRUE(app->isPushToTalkOn());
    const QStringList lines = logs.messages(QStringLiteral("wispen.app"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.contains("wispen ptt begin");
    })) << lines.join('\n').toStdString();

    // The coordinator is still driven by whatever reaches it (the bus service uses this path).
    ASSERT_TRUE(awaitFor(app->coordinator().begin(false, false)));
    EXPECT_EQ(app->coordinator().phase(), SessionPhase::Recording);
    ASSERT_TRUE(awaitFor(app->coordinator().end()));
    EXPECT_EQ(app->coordinator().phase(), SessionPhase::Editing);
    EXPECT_TRUE(awaitFor(app->modelsFinished()));
}

TEST_F(AppStateTest, AReleaseDuringASlowKeyDownIsHandledAfterBeginReturns) {
    // The release comes from the key, or from a compositor binding through the bus while the key
    // began the dictation: either waits for begin() to return.
    struct Row {
        const char* name;
        bool releaseThroughBus;
    };
    writeConfig({{QStringLiteral("engine"), "apple"}});
    auto app = startApp();
    ASSERT_EQ(app->registerBusService(), AppState::BusService::Registered);
    SessionCoordinator& session = app->coordinator();
    QStringList phases;
    QObject::connect(
        &session, &SessionCoordinator::phaseChanged, [&] { phases << toString(session.phase()); });

    for (const Row row : {Row{"key", false}, Row{"bus", true}}) {
        SCOPED_TRACE(row.name);
        screenshot = Completion<std::optional<QByteArray>>::create();
        engines.clear();
        phases.clear();

        // Shift makes the key-down wait for the screenshot; the key comes up meanwhile.
        press(keys::kFlagShift);
        if (row.releaseThroughBus) {
            ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Recording; }));
            app->commands().post(SessionCommand::End);
        } else {
            release();
        }
        ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Recording; }));
        spinUntil([] { return false; }, 100ms);
        EXPECT_EQ(session.phase(), SessionPhase::Recording) << "end() ran while begin() waited";
        EXPECT_TRUE(engines.empty()) << "the transcriber started before the screenshot came back";

        screenshot->resolve(QByteArray("jpeg"));
        ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Editing; }))
            << phases.join(", ").toStdString();
        EXPECT_EQ(phases.mid(phases.indexOf("recording")),
                  (QStringList{"recording", "finalizing", "editing"}));
        ASSERT_EQ(engines.size(), 1u);
        EXPECT_EQ(engines.front()->finalizes, 1) << "the engine started by begin() was finalised";
        EXPECT_EQ(session.editedTranscript(), finalText);
        EXPECT_TRUE(session.screenshotBase64().has_value());
        if (row.releaseThroughBus) {
            release(); // the key itself comes up later: nothing left to end
            spinUntil([] { return false; }, 50ms);
            EXPECT_EQ(session.phase(), SessionPhase::Editing);
        }
    }
}

TEST_F(AppStateTest, AnEscapeDuringASlowKeyDownCancelsItAndTheMicrophoneNeverOpens) {
    // Escape comes from the held key, from the bus, or from the overlay: all post Cancel, which
    // runs at once and drops what waits before it, and the key-down it interrupts opens nothing.
    writeConfig({{QStringLiteral("engine"), "apple"}});
    auto app = startApp();
    SessionCoordinator& session = app->coordinator();

    for (const char* source : {"key", "queue"}) {
        SCOPED_TRACE(source);
        screenshot = Completion<std::optional<QByteArray>>::create();
        engines.clear();
        const int audioStarts = audio->starts;

        press(keys::kFlagShift);
        ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Recording; }));
        if (QLatin1String(source) == QLatin1String("key")) {
            keys->deliver({KeyEvent::Kind::KeyDown, keys::kEscape, keys::kFlagSuper});
        } else {
            app->commands().post(SessionCommand::End);    // waits behind the key-down ...
            app->commands().post(SessionCommand::Cancel); // ... and is dropped by the cancel
        }
        ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Idle; }));
        EXPECT_FALSE(session.isOverlayVisible());

        screenshot->resolve(QByteArray("jpeg"));
        ASSERT_TRUE(spinUntil([&] { return app->commands().pending() == 0; }));
        release();
        spinUntil([] { return false; }, 50ms);
        EXPECT_EQ(session.phase(), SessionPhase::Idle);
        EXPECT_TRUE(engines.empty()) << "the recogniser started after the cancel";
        EXPECT_EQ(audio->starts, audioStarts) << "the microphone opened after the cancel";
        EXPECT_FALSE(audio->isRunning);
        EXPECT_FALSE(session.isOverlayVisible());
        EXPECT_EQ(gateway.requests(QStringLiteral("agent")).size(), 0);
    }
}

TEST_F(AppStateTest, EscapeWhileRecordingStopsEverythingAndSendsNothing) {
    writeConfig({{QStringLiteral("engine"), "apple"}});
    auto app = startApp();
    SessionCoordinator& session = app->coordinator();

    press();
    ASSERT_TRUE(spinUntil([&] { return audio->isRunning && engines.size() == 1; }));
    keys->deliver({KeyEvent::Kind::KeyDown, keys::kEscape, keys::kFlagSuper});
    ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Idle; }));
    EXPECT_FALSE(audio->isRunning);
    EXPECT_EQ(engines.front()->finalizes, 0);
    EXPECT_FALSE(session.isOverlayVisible());
    release();
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(session.phase(), SessionPhase::Idle);
    EXPECT_EQ(gateway.requests(QStringLiteral("agent")).size(), 0);
}

TEST_F(AppStateTest, AKeyDownWhileTheReplyIsAwaitedStartsTheNextDictationAtOnce) {
    writeConfig({{QStringLiteral("engine"), "apple"}, {QStringLiteral("sendDelay"), 0}});
    auto app = startApp();
    SessionCoordinator& session = app->coordinator();
    ASSERT_TRUE(spinUntil([&] { return app->connectionState() == ConnectionState::connected(); }));

    press();
    ASSERT_TRUE(spinUntil([&] { return engines.size() == 1; }));
    release();
    // The agent accepts the message but never answers: the next key-down must not wait for it.
    ASSERT_TRUE(gateway.waitForRequest(QStringLiteral("agent"), 1).has_value());
    ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Sending; }));
    press();
    ASSERT_TRUE(spinUntil([&] { return engines.size() == 2; }))
        << "the key-down waited for the agent's answer";
    EXPECT_EQ(session.phase(), SessionPhase::Recording);
    keys->deliver({KeyEvent::Kind::KeyDown, keys::kEscape, keys::kFlagSuper});
    ASSERT_TRUE(spinUntil([&] { return session.phase() == SessionPhase::Idle; }));
    release();
}

TEST_F(AppStateTest, AnEngineChosenAloneSurvivesTheNextLaunch) {
    writeConfig({{QStringLiteral("engine"), "auto"}});
    {
        auto app = startApp();
        app->transcriber().setPreferredEngine(TranscriptionEngineType::BuiltIn);
        clock.advance(SettingsEditor::kSaveDelay);
        ASSERT_TRUE(awaitFor(app->settings().saved()));
    }
    config.invalidate();
    EXPECT_EQ(config.load().voice.engine, QStringLiteral("apple"));
    // The next launch copies config.json's engine over the preference: the choice stays.
    auto app = startApp();
    EXPECT_EQ(app->transcriber().preferredEngine(), TranscriptionEngineType::BuiltIn);
}

TEST_F(AppStateTest, OverlayShortcutHidesTheOverlayOrBringsBackTheLastExchange) {
    writeConfig({{QStringLiteral("engine"), "apple"}});
    auto app = startApp();
    SessionCoordinator& session = app->coordinator();

    // Idle with nothing sent: nothing to show.
    keys->deliverOverlayShortcut();
    EXPECT_FALSE(session.isOverlayVisible());

    press();
    ASSERT_TRUE(spinUntil([&] { return session.isOverlayVisible(); }));
    keys->deliverOverlayShortcut();
    EXPECT_FALSE(session.isOverlayVisible());
    EXPECT_EQ(session.phase(), SessionPhase::Idle);
}

} // namespace
