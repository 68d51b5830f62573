// The running `wispen` in a Wayland session (Weston with XWayland, scripts/wayland-session),
// started as the session starts it, with the desktop portal scripted on the session bus, its own
// microphone (a private PulseAudio server fed a real recording) and an in-process gateway that
// shows every message the agent would get.
#include "Await.h"
#include "DesktopHelpers.h"
#include "FinishedWelcome.h"
#include "ScriptedGateway.h"
#include "ScriptedPortal.h"
#include "TestPulseServer.h"
#include "input/evdev/EvdevKeySource.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <iostream>
#include <turbojpeg.h>

using namespace std::chrono_literals;
using namespace wispen::test;

namespace {

constexpr auto kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw"; // 16 kHz s16 mono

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
    samples.resize(samples.size() + 16000, 0.0f);
    return samples;
}

// Width and height of a JPEG, or (0, 0) when it is none.
std::pair<int, int> jpegSize(const QByteArray& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle,
                            reinterpret_cast<const unsigned char*>(jpeg.constData()),
                            static_cast<unsigned long>(jpeg.size()),
                            &width,
                            &height,
                            &subsampling,
                            &colorspace) != 0) {
        width = height = 0;
    }
    tjDestroy(handle);
    return {width, height};
}

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("WISPEN_WAYLAND_SESSION")) {
            GTEST_SKIP() << "needs scripts/wayland-session";
        }
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "XWayland is not running";
        ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
        ASSERT_FALSE(recording().empty()) << "pocketsphinx-testdata is missing";

        const QString configDir = home.path() + QStringLiteral("/.config/wispen");
        QDir().mkpath(configDir);
        const QJsonObject config{
            {"gateway", QJsonObject{{"url", gateway.url()}, {"token", "test-token"}}},
            {"voice", QJsonObject{{"sendDelay", 0}, {"engine", "apple"}}},
            {"hotkey", QJsonObject{{"keyCode", 54}, {"minimumHoldMs", 300}}},
        };
        writeFinishedWelcome(configDir);
        QFile file(configDir + QStringLiteral("/config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    }

    void TearDown() override {
        if (instance.state() != QProcess::NotRunning) {
            instance.terminate();
            if (!instance.waitForFinished(5'000)) {
                instance.kill();
                instance.waitForFinished(2'000);
            }
        }
        pulse.stop();
    }

    // The session's own environment (WAYLAND_DISPLAY, DISPLAY, XDG_SESSION_TYPE as the session
    // gave them), with a home, a microphone and no model download of the test's.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("PULSE_SERVER", pulse.address());
        env.insert("WISPEN_MODEL_URL", "http://127.0.0.1:9");
        env.insert("DO_NOT_TRACK", "1");
        env.remove("WISPEN_KEY_SOURCE");
        env.remove("QT_QPA_PLATFORM");
        env.remove("JOURNAL_STREAM");
        env.remove("QT_LOGGING_RULES");
        return env;
    }

    // Runs a wispen command to its end, answering the bus meanwhile.
    std::pair<int, QByteArray> wispen(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(WISPEN_BINARY), arguments);
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60s);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2'000);
        }
        return {process.exitCode(), process.readAll()};
    }

    QJsonObject status() const {
        const auto [code, out] = wispen({"status", "--json"});
        return code == 0 ? QJsonDocument::fromJson(out).object() : QJsonObject();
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
                          << log().toStdString();
        }
        return reached;
    }

    void startInstance() {
        instance.setProcessEnvironment(environment());
        instance.setProcessChannelMode(QProcess::MergedChannels);
        instance.setStandardOutputFile(home.filePath("wispen.log"));
        instance.start(QStringLiteral(WISPEN_BINARY), {});
        ASSERT_TRUE(instance.waitForStarted(5'000));
        waitForStatus(
            [](const QJsonObject& s) { return s.value("connectionState") == "connected"; }, 60s);
    }

    QString log() const {
        QFile file(home.filePath("wispen.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Speaks the recording once the instance records, until the live transcript shows it.
    void speak() {
        ASSERT_TRUE(spinUntil([&] { return pulse.recordingStreams() > 0; }, 20s))
            << log().toStdString();
        pulse.feed(QStringLiteral("testmic"), recording());
        pulse.waitForFeeds();
        waitForStatus(
            [](const QJsonObject& s) {
                return s.value("transcript").toString().contains(QLatin1String("go forward"));
            },
            20s);
    }

    // The n-th "agent" request's params, answered (accepted, then the reply) so the dictation
    // finishes.
    QJsonObject agentMessage(int n) {
        const auto request = gateway.waitForRequest(QStringLiteral("agent"), n, 60s);
        if (!request) {
            ADD_FAILURE() << "no agent request " << n << "\nlog:\n" << log().toStdString();
            return {};
        }
        const QString runId = QStringLiteral("run-%1").arg(n);
        gateway.reply(request->value(QStringLiteral("id")).toString(),
                      {{QStringLiteral("runId"), runId}, {QStringLiteral("status"), "accepted"}});
        if (const auto wait = gateway.waitForRequest(QStringLiteral("agent.wait"), n, 20s)) {
            gateway.reply(wait->value(QStringLiteral("id")).toString(),
                          {{QStringLiteral("runId"), runId},
                           {QStringLiteral("status"), "ok"},
                           {QStringLiteral("summary"), QStringLiteral("Heard you")}});
        }
        return request->value(QStringLiteral("params")).toObject();
    }

    TestPulseServer pulse{
        TestPulseServer::Options{{TestPulseServer::Source{QStringLiteral("testmic"), 16000, 1}},
                                 /*nullSink=*/true}};
    ScriptedGateway gateway;
    QTemporaryDir home;
    QProcess instance;
};

} // namespace

TEST_F(WaylandSession, HoldsToTalkThroughThePortalAndSendsThePortalsScreenshotAsJpeg) {
    ScriptedPortal portal;
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();
    startInstance();

    // The portal's shortcuts, not XInput2 (which would see only X clients' keys).
    ASSERT_TRUE(spinUntil([&] { return portal.boundShortcuts().size() == 2; }, 20s))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QLatin1String("Key source: portal (wayland session)")))
        << log().toStdString();

    // A tap of the key (the desktop's times 120 ms apart) is under the configured minimum hold:
    // nothing is sent.
    portal.activate(QStringLiteral("push-to-talk"), 5'000);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "recording"; }, 10s);
    portal.deactivate(QStringLiteral("push-to-talk"), 5'120);
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "idle"; }, 10s);
    EXPECT_TRUE(log().contains(
        QLatin1String("Push-to-talk released after 120 ms, under the minimum of 300 ms: ignored")))
        << log().toStdString();

    // Hold: the desktop reports the bound key down and the overlay maps through XWayland (Weston
    // places X windows itself, so where it lands is the compositor's choice); up: the dictation
    // goes.
    X11Probe x11;
    portal.activate(QStringLiteral("push-to-talk"), 10'000);
    std::optional<QRect> overlay;
    ASSERT_TRUE(spinUntil([&] { return (overlay = x11.mappedWindow("Wispen")).has_value(); }, 10s))
        << log().toStdString();
    std::cerr << "overlay on XWayland at " << overlay->x() << "," << overlay->y() << " "
              << overlay->width() << "x" << overlay->height() << "\n";
    speak();
    portal.deactivate(QStringLiteral("push-to-talk"), 16'000);
    const QJsonObject spoken = agentMessage(1);
    EXPECT_TRUE(spoken.value("message").toString().contains(QLatin1String("go forward")))
        << QJsonDocument(spoken).toJson().toStdString();
    EXPECT_FALSE(spoken.contains("attachments"));
    EXPECT_EQ(gateway.requests(QStringLiteral("agent")).size(), 1) << "the tap sent something";
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "done"; }, 30s);

    // The finished exchange stays on screen until the overlay's shortcut takes it away.
    ASSERT_TRUE(x11.mappedWindow("Wispen").has_value());
    portal.activate(QStringLiteral("toggle-overlay"));
    EXPECT_TRUE(spinUntil([&] { return !x11.mappedWindow("Wispen").has_value(); }, 5s));
    waitForStatus([](const QJsonObject& s) { return s.value("phase") == "idle"; }, 10s);

    // A compositor binding of `wispen ptt begin --shift`: the whole screen through the portal's
    // Screenshot, as JPEG in the screen's pixels, beside the words.
    EXPECT_EQ(wispen({"ptt", "begin", "--shift"}).first, 0);
    speak();
    EXPECT_EQ(wispen({"ptt", "end"}).first, 0);
    const QJsonObject withPicture = agentMessage(2);
    EXPECT_EQ(portal.calls().count(QStringLiteral("Screenshot.Screenshot")), 1);
    EXPECT_TRUE(withPicture.value("message").toString().startsWith(
        QLatin1String("[[TRANSCRIPT screenshot=activeWindow]]")))
        << withPicture.value("message").toString().toStdString();
    const QJsonArray attachments = withPicture.value("attachments").toArray();
    ASSERT_EQ(attachments.size(), 1) << QJsonDocument(withPicture).toJson().toStdString();
    const QJsonObject picture = attachments.first().toObject();
    EXPECT_EQ(picture.value("mimeType").toString(), QStringLiteral("image/jpeg"));
    const QByteArray jpeg = QByteArray::fromBase64(picture.value("content").toString().toLatin1());
    EXPECT_TRUE(jpeg.startsWith("\xFF\xD8\xFF"));
    EXPECT_EQ(jpegSize(jpeg), std::make_pair(640, 400));
    ASSERT_EQ(portal.screenshotFiles().size(), 1);
    EXPECT_FALSE(QFile::exists(portal.screenshotFiles().first())) << "the portal's file stayed";
}

TEST_F(WaylandSession, ACancelledScreenshotDialogSendsTheWordsWithoutAPicture) {
    ScriptedPortal::Options options;
    options.screenshotResponse = ScriptedPortal::kCancelled;
    ScriptedPortal portal(options);
    ASSERT_TRUE(portal.start()) << portal.error().toStdString();

    // The command line says what to do about it.
    const auto [code, out] = wispen({"capture", "--full", "-o", home.filePath("shot.jpg")});
    EXPECT_NE(code, 0);
    EXPECT_TRUE(out.contains("Screen capture is not allowed yet. Allow it when your desktop "
                             "asks, then try again."))
        << out.toStdString();
    EXPECT_FALSE(QFile::exists(home.filePath("shot.jpg")));

    // The running instance warns in its overlay and sends the words alone.
    startInstance();
    EXPECT_EQ(wispen({"ptt", "begin", "--shift"}).first, 0);
    speak();
    QStringList shown;
    EXPECT_TRUE(spinUntil(
        [&] {
            shown = accessibleTexts(instance.processId());
            return anyContains(shown, QStringLiteral("Screen capture permission needed."));
        },
        10s))
        << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(wispen({"ptt", "end"}).first, 0);
    const QJsonObject message = agentMessage(1);
    EXPECT_TRUE(message.value("message").toString().startsWith(QLatin1String("[[TRANSCRIPT]]\n")))
        << message.value("message").toString().toStdString();
    EXPECT_FALSE(message.contains("attachments")) << QJsonDocument(message).toJson().toStdString();
    EXPECT_EQ(portal.calls().count(QStringLiteral("Screenshot.Screenshot")), 2);
}

TEST_F(WaylandSession, WithoutTheShortcutsOfThePortalTheKeySourceFallsBackAndSaysHowToBind) {
    struct Row {
        const char* name;
        ScriptedPortal::Options options;
        QString line;
    };
    ScriptedPortal::Options refused;
    refused.bindResponse = ScriptedPortal::kFailed;
    ScriptedPortal::Options absent;
    absent.globalShortcuts = false;
    // Without readable keyboards, XInput2 through XWayland is what is left.
    const std::vector<Row> rows{
        {"the portal refuses the bind",
         refused,
         QStringLiteral("Key source: xinput2, after portal failed (the portal request failed)")},
        {"the portal has no GlobalShortcuts",
         absent,
         QStringLiteral("Key source: xinput2 (wayland session)")},
    };
    if (wispen::EvdevKeySource::isAvailable()) {
        GTEST_SKIP() << "readable keyboards here: the fallback is evdev, which needs no hint";
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPortal portal(row.options);
        ASSERT_TRUE(portal.start()) << portal.error().toStdString();
        startInstance();
        EXPECT_TRUE(spinUntil([&] { return log().contains(row.line); }, 20s))
            << log().toStdString();
        EXPECT_TRUE(log().contains(QLatin1String(
            "bind \"wispen ptt begin\" and \"wispen ptt end\" (or \"wispen ptt toggle\")")))
            << log().toStdString();
        // The commands the hint names drive the instance.
        const auto begun = wispen({"ptt", "begin"});
        EXPECT_EQ(begun.first, 0) << begun.second.toStdString();
        waitForStatus([](const QJsonObject& s) { return s.value("phase") == "recording"; }, 20s);
        const auto cancelled = wispen({"ptt", "cancel"});
        EXPECT_EQ(cancelled.first, 0) << cancelled.second.toStdString();
        waitForStatus([](const QJsonObject& s) { return s.value("phase") == "idle"; }, 20s);
        TearDown();
        ASSERT_TRUE(pulse.start());
        QFile::remove(home.filePath("wispen.log"));
    }
}
