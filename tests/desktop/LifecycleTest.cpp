// The running `wispen` ends with its desktop: when its X server or its session bus goes away (as
// at logout) it posts its last usage events and exits, instead of retrying the gateway with no
// desktop left. Each case gives the instance an X server and a bus of its own to take away.
#include "Await.h"
#include "DesktopHelpers.h"
#include "FinishedWelcome.h"
#include "LocalHttpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen::test;

namespace {

// A program that prints one line of its own (a display number, a bus address) once it is ready.
struct Peer {
    QProcess process;
    QString line;

    bool start(const QString& program, const QStringList& arguments) {
        process.start(program, arguments);
        if (!process.waitForStarted(5'000)) {
            return false;
        }
        spinUntil([&] { return process.canReadLine(); }, 10s);
        line = QString::fromUtf8(process.readLine()).trimmed();
        return !line.isEmpty();
    }
    void stop() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5'000)) {
                process.kill();
                process.waitForFinished(2'000);
            }
        }
    }
    ~Peer() { stop(); }
};

} // namespace

TEST(Lifecycle, QuitsAfterTheLastUsageFlushWhenTheDisplayOrTheBusGoesAway) {
    if (!inDesktopSession()) {
        GTEST_SKIP() << "needs scripts/desktop-session";
    }
    enum class Gone { Display, Bus };
    const std::vector<std::pair<const char*, Gone>> rows{{"the X server stops", Gone::Display},
                                                         {"the session bus stops", Gone::Bus}};
    for (const auto& [name, gone] : rows) {
        SCOPED_TRACE(name);
        LocalHttpServer site;
        QTemporaryDir home;
        const QString configDir = home.path() + QStringLiteral("/.config/wispen");
        QDir().mkpath(configDir);
        writeFinishedWelcome(configDir);
        QFile config(configDir + QStringLiteral("/config.json"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // No gateway answers: the instance would retry it for ever.
        config.write(
            QJsonDocument(QJsonObject{{"gateway", QJsonObject{{"url", "ws://127.0.0.1:9"}}},
                                      {"voice", QJsonObject{{"engine", "apple"}}},
                                      {"apiBaseURL", site.baseUrl()}})
                .toJson());
        config.close();

        Peer xserver;
        ASSERT_TRUE(xserver.start(QStringLiteral("Xvfb"),
                                  {QStringLiteral("-displayfd"),
                                   QStringLiteral("1"),
                                   QStringLiteral("-noreset"),
                                   QStringLiteral("-nolisten"),
                                   QStringLiteral("tcp"),
                                   QStringLiteral("-screen"),
                                   QStringLiteral("0"),
                                   QStringLiteral("800x600x24")}));
        Peer bus;
        ASSERT_TRUE(bus.start(QStringLiteral("dbus-daemon"),
                              {QStringLiteral("--session"),
                               QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")}));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("DISPLAY", QStringLiteral(":") + xserver.line);
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.line);
        env.insert("XDG_SESSION_TYPE", "x11");
        env.insert("WISPEN_KEY_SOURCE", "xinput2");
        env.insert("WISPEN_MODEL_URL", "http://127.0.0.1:9");
        env.insert("PULSE_SERVER", "unix:" + home.path() + "/no-pulse");
        env.remove("DO_NOT_TRACK");
        env.remove("WAYLAND_DISPLAY");
        env.remove("JOURNAL_STREAM");
        env.remove("QT_LOGGING_RULES");
        env.remove("AT_SPI_BUS_ADDRESS");
        QProcess wispen;
        wispen.setProcessEnvironment(env);
        wispen.setProcessChannelMode(QProcess::MergedChannels);
        wispen.start(QStringLiteral(WISPEN_BINARY), {});
        ASSERT_TRUE(wispen.waitForStarted(5'000));
        QByteArray log;
        const auto readLog = [&] {
            log += wispen.readAll();
            return log;
        };
        ASSERT_TRUE(spinUntil(
            [&] {
                return readLog().contains("Push-to-talk and status offered on the session bus") &&
                       readLog().contains("Reconnecting in");
            },
            30s))
            << log.toStdString();
        EXPECT_TRUE(site.requests().isEmpty()) << "usage events went before the end";

        (gone == Gone::Display ? xserver : bus).stop();
        EXPECT_TRUE(spinUntil([&] { return wispen.state() == QProcess::NotRunning; }, 15s))
            << readLog().toStdString();
        if (wispen.state() != QProcess::NotRunning) {
            wispen.kill();
            wispen.waitForFinished(2'000);
            continue;
        }
        readLog();
        EXPECT_EQ(wispen.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(wispen.exitCode(), 0) << log.toStdString();
        EXPECT_TRUE(log.contains(gone == Gone::Display ? "The X display went away"
                                                       : "The session bus went away"))
            << log.toStdString();
        // The launch event, queued until now, reached the web service before the end.
        ASSERT_EQ(site.requests().size(), 1) << log.toStdString();
        EXPECT_EQ(site.requests().first().path, QByteArray("/api/events"));
        EXPECT_TRUE(site.requests().first().body.contains("\"app.launch\""))
            << site.requests().first().body.toStdString();
    }
}
