// The running `wispen` as a user has it: started on a desktop with its own microphone (a private
// PulseAudio server fed a real recording) and the real OpenClaw gateway, driven the way a
// compositor key binding and the push-to-talk key drive it, and watched through `wispen status`.
#include "Await.h"
#include "DesktopHelpers.h"
#include "FinishedWelcome.h"
#include "PeerEnvironment.h"
#include "StatusNotifierWatcher.h"
#include "TestPulseServer.h"
#include "desktop/atspi/AtspiClient.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using namespace wispen::test;

namespace {

constexpr auto kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw"; // 16 kHz s16 mono
constexpr auto kSpoken = "go forward ten meters";

// Every phase the instance announces on the bus, in order.
class PhaseWatcher : public QObject {
    Q_OBJECT

public:
    QStringList phases;

    bool watch() {
        return QDBusConnection::sessionBus().connect(
            QString(),
            QStringLiteral("/org/wispen/Wispen"),
            QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"),
            this,
            SLOT(changed(QString, QVariantMap, QStringList)));
    }

public Q_SLOTS:
    void changed(const QString&, const QVariantMap& properties, const QStringList&) {
        const QString phase = properties.value(QStringLiteral("Phase")).toString();
        if (!phase.isEmpty() && (phases.isEmpty() || phases.last() != phase)) {
            phases << phase;
        }
    }
};

// The visible top-level entries of a DBusMenu: their labels, "-" for separators.
QStringList menuLabels(const QString& service, const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    call << 0 << 1
         << QStringList{QStringLiteral("label"), QStringLiteral("visible"), QStringLiteral("type")};
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        return {QStringLiteral("error: ") + reply.errorMessage()};
    }
    // (u revision, (i id, a{sv} properties, av children)); each child is such a (ia{sv}av).
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    QStringList labels;
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument entry = child.variant().value<QDBusArgument>();
        int childId = 0;
        QVariantMap childProperties;
        entry.beginStructure();
        entry >> childId >> childProperties;
        entry.beginArray();
        while (!entry.atEnd()) {
            QDBusVariant grandchild;
            entry >> grandchild;
        }
        entry.endArray();
        entry.endStructure();
        if (!childProperties.value(QStringLiteral("visible"), true).toBool()) {
            continue;
        }
        labels << (childProperties.value(QStringLiteral("type")) == QStringLiteral("separator")
                       ? QStringLiteral("-")
                       : childProperties.value(QStringLiteral("label")).toString());
    }
    layout.endArray();
    layout.endStructure();
    return labels;
}

// Clicks the middle of the showing control `name` of the program, found as a screen reader
// finds it.
bool clickControl(XTestKeyboard& pointer, qint64 pid, const QString& name) {
    const auto rect = showingObjectRect(pid, name);
    if (!rect || rect->isEmpty()) {
        return false;
    }
    pointer.click(rect->center().x(), rect->center().y());
    return true;
}

// Types `text` key by key on a US layout (letters, digits, "./:-_").
void typeText(XTestKeyboard& keyboard, const QString& text) {
    static const int kLetters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                   KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                   KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    static const int kDigits[] = {
        KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    for (const QChar c : text) {
        int key = 0;
        bool shift = false;
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) {
            key = kLetters[c.unicode() - 'a'];
        } else if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            key = kLetters[c.unicode() - 'A'];
            shift = true;
        } else if (c.isDigit()) {
            key = kDigits[c.digitValue()];
        } else if (c == QLatin1Char('.')) {
            key = KEY_DOT;
        } else if (c == QLatin1Char('/')) {
            key = KEY_SLASH;
        } else if (c == QLatin1Char(':')) {
            key = KEY_SEMICOLON;
            shift = true;
        } else if (c == QLatin1Char('-')) {
            key = KEY_MINUS;
        } else if (c == QLatin1Char('_')) {
            key = KEY_MINUS;
            shift = true;
        } else {
            ADD_FAILURE() << "cannot type " << QString(c).toStdString();
            continue;
        }
        if (shift) {
            keyboard.press(KEY_LEFTSHIFT);
        }
        keyboard.press(key);
        keyboard.release(key);
        if (shift) {
            keyboard.release(KEY_LEFTSHIFT);
        }
    }
}

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

std::vector<float> recording() {
    QFile file(QString::fromLatin1(kRecording));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(bytes.size() / 2);
    const auto* pcm = reinterpret_cast<const qint16*>(bytes.constData());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = float(pcm[i]) / 32768.0f;
    }
    // A second of silence after the words, as a speaker pauses before letting go of the key.
    samples.resize(samples.size() + 16000, 0.0f);
    return samples;
}

class RunningInstance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inDesktopSession()) {
            GTEST_SKIP() << "needs scripts/desktop-session";
        }
        peer = PeerEnvironment::fromEnvironment();
        if (!peer.isValid()) {
            GTEST_SKIP() << "WISPEN_PEER_ENV is not set: run through ctest";
        }
        ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
        ASSERT_FALSE(recording().empty()) << "pocketsphinx-testdata is missing";
        ASSERT_TRUE(watcher.watch());

        const QString configDir = home.path() + QStringLiteral("/.config/wispen");
        QDir().mkpath(configDir);
        const QJsonObject config{
            {"gateway",
             QJsonObject{{"url", peer.value("WISPEN_PEER_URL")},
                         {"token", peer.value("WISPEN_PEER_TOKEN")}}},
            {"voice", QJsonObject{{"locale", "en-US"}, {"sendDelay", 0}, {"engine", "apple"}}},
            {"hotkey", QJsonObject{{"keyCode", 54}}},
            // The gateway refuses delivery to an unconfigured channel on any session but "main".
            {"agents",
             QJsonObject{{"default",
                          QJsonObject{{"sessionKey",
                                       "agent:main:running-" +
                                           QUuid::createUuid().toString(QUuid::Id128).left(8)},
                                      {"deliver", false}}}}},
        };
        QFile file(configDir + QStringLiteral("/config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());

        // A user who went through the welcome flow before.
        writeFinishedWelcome(configDir);
    }

    QString configPath(const QString& name) const {
        return home.path() + QStringLiteral("/.config/wispen/") + name;
    }

    void TearDown() override {
        stopInstance();
        pulse.stop();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("PULSE_SERVER", pulse.address());
        env.insert("WISPEN_MODEL_URL", "http://127.0.0.1:9"); // no model download
        env.insert("DO_NOT_TRACK", "1");
        env.insert("WISPEN_KEY_SOURCE", "xinput2");
        env.remove("JOURNAL_STREAM");
        env.remove("QT_LOGGING_RULES");
        return env;
    }

    Outcome wispen(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(WISPEN_BINARY), arguments);
        // Not blocking: the instance answers the bus from this test's own event loop's peers.
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60s);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2'000);
        }
        return {
            process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Empty while no instance answers.
    QJsonObject status() const {
        const Outcome result = wispen({"status", "--json"});
        return result.exitCode == 0 ? QJsonDocument::fromJson(result.out).object() : QJsonObject();
    }

    bool waitForStatus(const std::function<bool(const QJsonObject&)>& condition,
                       std::chrono::milliseconds guard) {
        QJsonObject last;
        const bool reached = spinUntil(
            [&] {
                last = status();
                return condition(last);
            },
            guard);
        if (!reached) {
            ADD_FAILURE() << "status stayed " << QJsonDocument(last).toJson().toStdString()
                          << "\nlog:\n"
                          << instanceLog().toStdString();
        }
        return reached;
    }

    void startInstance(bool waitForConnection = true) {
        instance.setProcessEnvironment(environment());
        instance.setProcessChannelMode(QProcess::MergedChannels);
        instance.setStandardOutputFile(home.filePath("wispen.log"), QIODevice::Append);
        instance.start(QStringLiteral(WISPEN_BINARY), {});
        ASSERT_TRUE(instance.waitForStarted(5'000));
        if (waitForConnection) {
            waitForStatus(
                [](const QJsonObject& s) { return s.value("connectionState") == "connected"; },
                90s);
        }
    }

    void stopInstance() {
        if (instance.state() != QProcess::NotRunning) {
            instance.terminate();
            if (!instance.waitForFinished(5'000)) {
                instance.kill();
                instance.waitForFinished(2'000);
            }
        }
    }

    QString instanceLog() const {
        QFile log(home.filePath("wispen.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // Speaks the recording once the instance records, and waits until the live transcript shows
    // the words.
    void speak() {
        ASSERT_TRUE(spinUntil([&] { return pulse.recordingStreams() > 0; }, 20s))
            << instanceLog().toStdString();
        pulse.feed(QStringLiteral("testmic"), recording());
        pulse.waitForFeeds();
        waitForStatus(
            [](const QJsonObject& s) {
                return s.value("transcript").toString().contains(QLatin1String("go forward"));
            },
            20s);
    }

    // Waits for the agent's answer to the dictation and checks what the status shows.
    void expectReply() {
        waitForStatus([](const QJsonObject& s) { return s.value("phase") == "done"; }, 120s);
        const QJsonObject last = status();
        EXPECT_EQ(last.value("transcript").toString(), kSpoken);
        EXPECT_EQ(last.value("response").toString(),
                  QStringLiteral("Fake reply: [[TRANSCRIPT]]\n") + kSpoken);
        EXPECT_EQ(last.value("connectionState").toString(), "connected");
    }

    // `expected` appears in `phases` in this order (others may come between).
    static void expectPhasesInOrder(const QStringList& phases, const QStringList& expected) {
        qsizetype at = 0;
        for (const QString& phase : expected) {
            at = phases.indexOf(phase, at);
            ASSERT_GE(at, 0) << "no " << phase.toStdString() << " in "
                             << phases.join(", ").toStdString();
        }
    }

    PeerEnvironment peer;
    TestPulseServer pulse{
        TestPulseServer::Options{{TestPulseServer::Source{QStringLiteral("testmic"), 16000, 1}},
                                 /*nullSink=*/true}};
    QTemporaryDir home;
    QProcess instance;
    PhaseWatcher watcher;
    XTestKeyboard keyboard;
};

} // namespace

TEST_F(RunningInstance, DictatesThroughTheBusAndTheKeyAndRefusesASecondInstance) {
    startInstance();

    // A compositor binding: begin on key-down, end on key-up.
    EXPECT_EQ(wispen({"ptt", "begin"}).exitCode, 0);
    speak();
    EXPECT_EQ(wispen({"ptt", "end"}).exitCode, 0);
    expectReply();
    expectPhasesInOrder(watcher.phases,
                        {"recording", "finalizing", "sending", "waitingResponse", "done"});

    // The push-to-talk key itself (Right Super), seen by the instance's key source.
    watcher.phases.clear();
    ASSERT_TRUE(keyboard.isOpen());
    keyboard.press(KEY_RIGHTMETA);
    speak();
    keyboard.release(KEY_RIGHTMETA);
    expectReply();
    expectPhasesInOrder(watcher.phases, {"recording", "finalizing", "waitingResponse", "done"});

    // One key for both edges.
    watcher.phases.clear();
    EXPECT_EQ(wispen({"ptt", "toggle"}).exitCode, 0);
    speak();
    EXPECT_EQ(wispen({"ptt", "toggle"}).exitCode, 0);
    expectReply();
    expectPhasesInOrder(watcher.phases, {"recording", "finalizing", "waitingResponse", "done"});

    // One instance per user.
    const Outcome second = wispen({});
    EXPECT_EQ(second.exitCode, 3) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains("Wispen is already running")) << second.err.toStdString();
    EXPECT_TRUE(
        second.err.contains(QStringLiteral("process %1").arg(instance.processId()).toUtf8()))
        << second.err.toStdString();
    EXPECT_EQ(instance.state(), QProcess::Running);

    if (qEnvironmentVariableIsSet("WISPEN_TEST_SHOW_LOG")) {
        std::cerr << instanceLog().toStdString();
    }

    // Without an instance the commands say so.
    stopInstance();
    const Outcome none = wispen({"status"});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_TRUE(none.err.contains("Wispen is not running")) << none.err.toStdString();
    EXPECT_TRUE(none.out.isEmpty());
}

TEST_F(RunningInstance, TheOverlayShowsADictationAndItsReplyWithoutTakingTheFocus) {
    // The user works in another program; a compositor makes the overlay translucent.
    Program compositor(QStringLiteral("xcompmgr"), {QStringLiteral("-n")});
    Program work(fixturePath(), {});
    const auto working = work.waitUntilActive(10s);
    ASSERT_TRUE(working.has_value());
    startInstance();
    X11Probe x11;
    ASSERT_FALSE(x11.mappedWindow("Wispen").has_value()) << "the overlay shows before a dictation";

    // Key down: the overlay appears at the top right of the screen, the live transcript in it.
    ASSERT_TRUE(keyboard.isOpen());
    QElapsedTimer sinceKeyDown;
    sinceKeyDown.start();
    keyboard.press(KEY_RIGHTMETA);
    std::optional<QRect> overlay;
    ASSERT_TRUE(spinUntil([&] { return (overlay = x11.mappedWindow("Wispen")).has_value(); }, 5s))
        << instanceLog().toStdString();
    std::cerr << "overlay mapped " << sinceKeyDown.elapsed() << " ms after key-down\n";
    EXPECT_EQ(overlay->right() + 1, 1280 - 12) << "not at the right edge of the screen";
    EXPECT_LT(overlay->top(), 60);
    EXPECT_EQ(x11.activeWindow(), *working) << "the overlay took the focus";
    speak();
    QStringList shown;
    EXPECT_TRUE(spinUntil(
        [&] {
            shown = accessibleTexts(instance.processId());
            return anyContains(shown, QStringLiteral("go forward"));
        },
        10s))
        << "the overlay does not show the live transcript: "
        << shown.join(QStringLiteral(" | ")).toStdString();
    keyboard.release(KEY_RIGHTMETA);

    // The message goes; its progress and the reply show in the overlay, the focus stays.
    // The fake model may answer before a status poll sees the wait: done counts too.
    waitForStatus(
        [](const QJsonObject& s) {
            return s.value("phase") == "waitingResponse" || s.value("phase") == "done";
        },
        30s);
    EXPECT_TRUE(x11.mappedWindow("Wispen").has_value());
    EXPECT_EQ(x11.activeWindow(), *working)
        << "the focus went to " << x11.windowName(x11.activeWindow()).toStdString()
        << " while sending";
    expectReply();
    EXPECT_TRUE(spinUntil(
        [&] {
            shown = accessibleTexts(instance.processId());
            return anyContains(shown, QStringLiteral("Fake reply"));
        },
        10s))
        << "the overlay does not show the reply: "
        << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(anyContains(shown, QStringLiteral("Worked for")))
        << shown.join(QStringLiteral(" | ")).toStdString();
    const auto withReply = x11.mappedWindow("Wispen");
    ASSERT_TRUE(withReply.has_value());
    EXPECT_EQ(withReply->right(), overlay->right()) << "the overlay moved off its corner";
    EXPECT_EQ(x11.activeWindow(), *working);

    // The next dictation: Escape while the key is held cancels it and takes the overlay away.
    keyboard.press(KEY_RIGHTMETA);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "recording"; }, 10s);
    keyboard.press(KEY_ESC);
    keyboard.release(KEY_ESC);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "idle"; }, 10s);
    keyboard.release(KEY_RIGHTMETA);
    EXPECT_TRUE(spinUntil([&] { return !x11.mappedWindow("Wispen").has_value(); }, 5s))
        << "the overlay stayed after Escape";
    EXPECT_EQ(x11.activeWindow(), *working);
}

TEST_F(RunningInstance, TheTrayItemRegistersWithTheDesktopAndListsItsMenu) {
    StatusNotifierWatcher watcherHost;
    ASSERT_TRUE(watcherHost.start());
    startInstance();
    ASSERT_TRUE(spinUntil([&] { return !watcherHost.registrations.isEmpty(); }, 20s))
        << instanceLog().toStdString();
    const QString owner = watcherHost.registrations.first().first;
    QStringList labels;
    spinUntil(
        [&] {
            labels = menuLabels(owner, QStringLiteral("/MenuBar"));
            return labels.contains(QStringLiteral("Connected"));
        },
        20s);
    const auto introspect = [&](const QString& path) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(owner,
                                           path,
                                           QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                           QStringLiteral("Introspect"));
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        return reply.arguments().isEmpty() ? reply.errorMessage()
                                           : reply.arguments().first().toString();
    };
    EXPECT_EQ(labels,
              (QStringList{QStringLiteral("Connected"),
                           QStringLiteral("Ready"),
                           QStringLiteral("-"),
                           QStringLiteral("Settings..."),
                           QStringLiteral("Check for Updates..."),
                           QStringLiteral("Quit Wispen")}))
        << labels.join(QStringLiteral(" | ")).toStdString() << "\nregistered "
        << watcherHost.items().join(QStringLiteral(", ")).toStdString()
        << "\n/: " << introspect(QStringLiteral("/")).toStdString();
}

#include "RunningInstanceTest.moc"

// A new user's first run against a gateway that asks an operator to approve new devices: the
// welcome flow opens by itself, shows the exact approval command, goes on once the device is
// approved, takes a real dictation, and does not open again. Then the settings: a new key and a
// new gateway take effect at once and are kept in config.json.
TEST_F(RunningInstance, AFirstRunGoesThroughTheWelcomeFlowAndTheSettingsTakeEffectAtOnce) {
    if (peer.value("WISPEN_PEER_PAIRING_URL").isEmpty()) {
        GTEST_SKIP() << "the pairing gateway is not running";
    }
    ASSERT_TRUE(keyboard.isOpen());
    QFile::remove(configPath(QStringLiteral("preferences.conf")));
    {
        QFile file(configPath(QStringLiteral("config.json")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        config["gateway"] = QJsonObject{{"url", peer.value("WISPEN_PEER_PAIRING_URL")},
                                        {"token", peer.value("WISPEN_PEER_PAIRING_TOKEN")}};
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config).toJson());
    }
    const auto shows = [this](const QString& text, std::chrono::milliseconds guard = 20s) {
        QStringList shown;
        const bool found = spinUntil(
            [&] {
                shown = accessibleTexts(instance.processId(), /*showingOnly=*/true);
                return anyContains(shown, text);
            },
            guard);
        EXPECT_TRUE(found) << "never showed \"" << text.toStdString()
                           << "\": " << shown.join(QStringLiteral(" | ")).toStdString()
                           << "\nlog:\n"
                           << instanceLog().toStdString();
        return found;
    };
    const auto press = [this](const QString& name) {
        // Once: spinUntil asks its condition again after it holds.
        bool pressed = false;
        spinUntil(
            [&] {
                pressed = pressed || clickControl(keyboard, instance.processId(), name);
                return pressed;
            },
            10s);
        EXPECT_TRUE(pressed) << "no button \"" << name.toStdString() << "\" to press";
        return pressed;
    };
    const auto storedStep = [this] {
        QSettings preferences(configPath(QStringLiteral("preferences.conf")), QSettings::IniFormat);
        return preferences.value("wispen.onboardingStep", -1).toInt();
    };

    startInstance(/*waitForConnection=*/false);
    X11Probe x11;
    ASSERT_TRUE(spinUntil([&] { return x11.mappedWindow("Welcome to Wispen").has_value(); }, 20s))
        << instanceLog().toStdString();

    // The gateway step shows the approval command of the pending request; the test approves it.
    QString requestId;
    waitForStatus(
        [&](const QJsonObject& s) {
            const QString state = s.value("connectionState").toString();
            if (!state.startsWith("pairingRequired(")) {
                return false;
            }
            requestId = state.mid(16).chopped(1);
            return true;
        },
        60s);
    ASSERT_FALSE(requestId.isEmpty());
    ASSERT_TRUE(shows("openclaw devices approve " + requestId));
    EXPECT_TRUE(shows("approve device pairing request " + requestId));
    QProcess approve;
    approve.start(peer.value("WISPEN_PEER_APPROVE"), {requestId});
    ASSERT_TRUE(approve.waitForFinished(60'000));
    ASSERT_EQ(approve.exitCode(), 0) << approve.readAllStandardError().toStdString();
    ASSERT_TRUE(shows("Gateway connected", 60s));
    ASSERT_TRUE(press("Continue"));

    // Permissions (an X11 session with a microphone has both), session mode, a first dictation.
    ASSERT_TRUE(shows("Grant these permissions to get started"));
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(shows("Where should your voice messages go?"));
    ASSERT_TRUE(press("Let's Try It"));
    ASSERT_TRUE(shows("Waiting for your first dictation..."));
    EXPECT_EQ(storedStep(), 4);

    keyboard.press(KEY_RIGHTMETA);
    speak();
    keyboard.release(KEY_RIGHTMETA);
    // The dictation went to the gateway (the agent's answer may take its time).
    waitForStatus(
        [](const QJsonObject& s) {
            return s.value("transcript") == kSpoken &&
                   (s.value("phase") == "waitingResponse" || s.value("phase") == "done");
        },
        60s);
    ASSERT_TRUE(shows("Waiting for a screenshot dictation..."));
    EXPECT_EQ(storedStep(), 5);
    ASSERT_TRUE(press("Skip"));
    ASSERT_TRUE(shows("You're All Set!"));
    ASSERT_TRUE(press("Done"));
    EXPECT_TRUE(spinUntil([&] { return !x11.mappedWindow("Welcome to Wispen").has_value(); }, 5s))
        << "the welcome window stayed";
    EXPECT_EQ(storedStep(), 7);

    // The next start: connected at once (the device is approved), no welcome window.
    stopInstance();
    startInstance();
    QThread::sleep(2);
    EXPECT_FALSE(x11.mappedWindow("Welcome to Wispen").has_value()) << "the flow opened again";

    // Opening Wispen again opens its settings.
    const Outcome again = wispen({});
    EXPECT_TRUE(again.err.contains("Its settings window is open")) << again.err.toStdString();
    ASSERT_TRUE(spinUntil([&] { return x11.mappedWindow("Wispen Settings").has_value(); }, 10s))
        << instanceLog().toStdString();

    const auto savedConfig = [this] {
        QFile file(configPath(QStringLiteral("config.json")));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    };

    // A new push-to-talk key, chosen by pressing it, works at once.
    ASSERT_TRUE(press("Choose Key…"));
    ASSERT_TRUE(shows("Press a key…"));
    keyboard.press(KEY_RIGHTALT);
    keyboard.release(KEY_RIGHTALT);
    EXPECT_TRUE(
        spinUntil([&] { return savedConfig()["hotkey"].toObject()["keyCode"].toInt() == 61; }, 5s))
        << QJsonDocument(savedConfig()).toJson().toStdString();
    EXPECT_EQ(savedConfig()["gateway"].toObject()["url"], peer.value("WISPEN_PEER_PAIRING_URL"))
        << "saving the key moved the gateway";
    ASSERT_TRUE(spinUntil(
        [&] { return instanceLog().contains("Push-to-talk on Right Alt (key code 61)"); }, 5s));
    keyboard.press(KEY_RIGHTALT);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "recording"; }, 10s);
    keyboard.press(KEY_ESC);
    keyboard.release(KEY_ESC);
    keyboard.release(KEY_RIGHTALT);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "idle"; }, 10s);

    // A new gateway: the client connects to it as soon as the typing stops.
    const QString url = peer.value("WISPEN_PEER_URL");
    const QString token = peer.value("WISPEN_PEER_TOKEN");
    ASSERT_TRUE(press("Remote gateway"));
    ASSERT_TRUE(press("Gateway URL"));
    typeText(keyboard, url);
    // A password field has no name for a screen reader: Tab goes to it, as a user goes.
    keyboard.press(KEY_TAB);
    keyboard.release(KEY_TAB);
    typeText(keyboard, token);
    EXPECT_TRUE(spinUntil(
        [&] {
            const QJsonObject gateway = savedConfig()["gateway"].toObject();
            return gateway["url"] == url && gateway["token"] == token;
        },
        10s))
        << QJsonDocument(savedConfig()).toJson().toStdString();
    EXPECT_TRUE(
        spinUntil([&] { return instanceLog().contains("Connecting to " + url + "..."); }, 10s))
        << instanceLog().toStdString();
    waitForStatus([](const QJsonObject& s) { return s.value("connectionState") == "connected"; },
                  60s);
    EXPECT_EQ(QFile::permissions(configPath(QStringLiteral("config.json"))),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}
