// Runs the wispen executable as a user would, under a scratch home directory.
#include "Await.h"
#include "TlsGateway.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Captured result of one run of the program: its exit code and the whole of what it wrote to
// standard output and standard error, read once the process has stopped.
struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Each test gets a fresh temporary directory as HOME, which QTemporaryDir deletes when the fixture
// is destroyed. A test adds variables to m_extraEnv before it starts the program, and
// environment() applies them last.
class CliTest : public ::testing::Test {
protected:
    QString home() const { return m_home.path(); }

    // Starts from the test runner's own environment and strips what would point the program at the
    // user's real config, logging setup, desktop or session bus, so each run sees only the scratch
    // home.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("JOURNAL_STREAM")); // logs to stderr
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        // No desktop, no session bus and no network unless a test adds them.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Points the model URL at a loopback address so no test reaches a real model service.
        env.insert(QStringLiteral("WISPEN_MODEL_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("DO_NOT_TRACK"), QStringLiteral("1"));
        // Applied after the removals above, so a test can put back a removed variable (DISPLAY,
        // XDG_CONFIG_HOME) or override any inserted one.
        for (auto it = m_extraEnv.begin(); it != m_extraEnv.end(); ++it) {
            env.insert(it.key(), it.value());
        }
        return env;
    }

    // `wrapper` runs the program under another one (a private session bus).
    Outcome run(const QStringList& arguments, const QStringList& wrapper = {}) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        if (wrapper.isEmpty()) {
            process.start(QStringLiteral(WISPEN_BINARY), arguments);
        } else {
            process.start(wrapper.first(),
                          wrapper.mid(1) + QStringList{QStringLiteral(WISPEN_BINARY)} + arguments);
        }
        EXPECT_TRUE(process.waitForFinished(10'000)) << arguments.join(' ').toStdString();
        return {
            process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Runs the program while this process keeps serving its own peers (a test gateway).
    Outcome runServing(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(WISPEN_BINARY), arguments);
        const bool finished = wispen::test::spinUntil(
            [&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
        EXPECT_TRUE(finished) << arguments.join(' ').toStdString();
        // On timeout the program is killed and reaped, so the exit code and output below come from
        // a stopped process.
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        return {
            process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Creates any missing parent folders first, then truncates or creates the file. ASSERT_TRUE
    // only returns from this helper, so a failed open marks the test failed but the caller carries
    // on.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so a regular file stored as 0100600 yields 0600. If stat fails, st stays zeroed and
    // the result is 0.
    static unsigned modeOf(const QString& path) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 07777;
    }

    QTemporaryDir m_home;
    QMap<QString, QString> m_extraEnv;
};

TEST_F(CliTest, ConfigPrintsSortedPrettyJsonWithTheTokenRedacted) {
    // The gateway token lives in the OpenClaw file, not in wispen's own config.
    writeFile(home() + "/.openclaw/openclaw.json", R"({"gateway": {"auth": {"token": "s3cret"}}})");
    writeFile(home() + "/.config/wispen/config.json",
              R"({"hotkey": {"keyCode": 61}, "zzz": 1, "agents": {"b": {}, "a": {"to": "x"}}})");

    const Outcome redacted = run({"config"});
    EXPECT_EQ(redacted.exitCode, 0) << redacted.err.toStdString();
    EXPECT_FALSE(redacted.out.contains("s3cret"));
    const QJsonDocument document = QJsonDocument::fromJson(redacted.out);
    ASSERT_TRUE(document.isObject()) << redacted.out.toStdString();
    // Re-serialising sorts every level and indents: equal bytes mean the output already was.
    EXPECT_EQ(redacted.out, document.toJson(QJsonDocument::Indented));
    // Comes from the OpenClaw file and shows up under the gateway section, masked unless
    // --show-token is given.
    EXPECT_EQ(document["gateway"]["token"].toString(), "<redacted>");
    // Neither file sets a URL, so this default must be filled in by the program.
    EXPECT_EQ(document["gateway"]["url"].toString(), "ws://localhost:18789");
    EXPECT_EQ(document["hotkey"]["keyCode"].toInt(), 61);
    EXPECT_EQ(document["agents"].toObject().keys(), (QStringList{"a", "b"}));
    // Unknown top-level keys are dropped from the printed config.
    EXPECT_FALSE(document.object().contains("zzz"));

    const Outcome shown = run({"config", "--show-token"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(QJsonDocument::fromJson(shown.out)["gateway"]["token"].toString(), "s3cret");

    // An unknown option fails with exit code 1 and prints nothing on standard output.
    const Outcome bad = run({"config", "--bogus"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.out.isEmpty());
}

TEST_F(CliTest, ConfigReportsAnUnusableFileOnStderrAndPrintsOnlyJsonOnStdout) {
    // "[]" is valid JSON but not an object, so loading fails and every value falls back to its
    // default. The exit code is still 0.
    writeFile(home() + "/.config/wispen/config.json", "[]");
    const Outcome result = run({"config"});
    EXPECT_EQ(result.exitCode, 0);
    // Standard output is the JSON alone, so `wispen config | jq` works.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << result.out.toStdString();
    // A default value that is present proves the output holds defaults, not an empty object.
    EXPECT_EQ(document["sound"]["sendChime"].toString(), "Glass");
    // split always returns at least one element, so the first line can be checked even when stderr
    // is empty.
    const QList<QByteArray> lines = result.err.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith("[Config] Failed to load config: "))
        << result.err.toStdString();
    EXPECT_TRUE(lines.first().endsWith(". Using defaults.")) << result.err.toStdString();
    // No token anywhere: printed empty rather than hidden, and the miss is logged.
    EXPECT_EQ(document["gateway"]["token"].toString(), "");
    // The home path is compared in its encoded byte form because stderr is raw bytes.
    EXPECT_TRUE(result.err.contains("OpenClaw config not found at " + QFile::encodeName(home())))
        << result.err.toStdString();
    // Reading never writes the configuration.
    EXPECT_EQ(QDir(home() + "/.config/wispen").entryList(QDir::Files), QStringList{"config.json"});

    // A key of the wrong type falls back, and the log says which.
    writeFile(home() + "/.config/wispen/config.json", R"({"voice": {"locale": "de-DE"}})");
    // The file has a voice object without sendDelay. The whole voice section falls back, including
    // the locale that was given, and the log names the missing key.
    const Outcome partial = run({"config"});
    EXPECT_TRUE(QJsonDocument::fromJson(partial.out).isObject()) << partial.out.toStdString();
    EXPECT_TRUE(partial.err.contains(
        R"(config.json: "voice.sendDelay" is missing; using the defaults for "voice")"))
        << partial.err.toStdString();
}

TEST_F(CliTest, IdentityIsCreatedOnceOwnerOnlyAndStableAcrossRuns) {
    // Puts the config folder under XDG_CONFIG_HOME, so the identity must land there and not under
    // ~/.config.
    m_extraEnv.insert("XDG_CONFIG_HOME", home() + "/xdg");
    const Outcome first = run({"identity"});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("Generated new device identity: ")) << first.err.toStdString();

    const QString path = home() + "/xdg/wispen/device.json";
    ASSERT_TRUE(QFile::exists(path));
    // 0600 means only the owner can read and write the key file.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(QFile::exists(home() + "/.config/wispen/device.json"));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    // The two spaces after "Device ID:" line its value up with the one after "Public key: ". Both
    // values must match what was stored on disk.
    const QByteArray expected = "Device ID:  " + stored["deviceId"].toString().toLatin1() +
                                "\nPublic key: " + stored["publicKey"].toString().toLatin1() + "\n";
    EXPECT_EQ(first.out, expected);

    // The second run reads the stored file: same output and no new identity generated.
    const Outcome second = run({"identity"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_FALSE(second.err.contains("Generated new device identity"));
}

TEST_F(CliTest, IdentityThatCannotBeSavedFailsWithTheReason) {
    // The configuration folder cannot be made: a regular file stands where it should be.
    writeFile(home() + "/xdg", "not a folder");
    m_extraEnv.insert("XDG_CONFIG_HOME", home() + "/xdg");
    const Outcome result = run({"identity"});
    // A failed save exits with 3 and leaves standard output empty, so the reason appears only on
    // stderr.
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    EXPECT_TRUE(result.err.contains("wispen identity: Could not save the new device identity: "))
        << result.err.toStdString();
}

TEST_F(CliTest, GatewayStatusPrintsWhyATlsConnectionWasRefused) {
    // Runs inside this test process, so the program is started with runServing.
    wispen::test::TlsGateway gateway;
    const Outcome result =
        runServing({"gateway", "status", "--url", gateway.url(), "--token", "t", "--timeout", "1"});
    // Exit code 5 is the one this command gives after its one-second timeout when no connection
    // could be made.
    EXPECT_EQ(result.exitCode, 5) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Connection failed: TLS handshake failed: "))
        << result.err.toStdString();
    // The gateway's certificate is expected to be refused as self-signed, and that reason must
    // reach the user.
    EXPECT_TRUE(result.err.contains("self-signed")) << result.err.toStdString();
    // Retries repeat the reason; it is printed once.
    EXPECT_EQ(result.err.count("Connection failed: "), 1) << result.err.toStdString();
}

TEST_F(CliTest, PlainStartLogsTheStartUpAndKeepsRunningWithoutADisplay) {
    writeFile(home() + "/.config/wispen/config.json",
              R"({"gateway": {"url": "wss://gw.example:443", "token": "t"},
                  "apiBaseURL": "https://api.example"})");
    // No display at all, or one that does not answer (after a logout, over SSH): the app runs
    // without its overlay and tray instead of aborting.
    for (const char* display : {"", ":97"}) {
        SCOPED_TRACE(display);
        // Inserting into m_extraEnv puts DISPLAY back after environment() removed it. An empty
        // value counts as no display. The second pass overwrites the first pass's entry.
        m_extraEnv.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(WISPEN_BINARY), {});
        ASSERT_TRUE(process.waitForStarted(5'000));
        QByteArray err;
        const QByteArray loaded = "Config loaded, gateway URL: wss://gw.example:443";
        const QByteArray headless = "No display: running without the overlay and the tray";
        // The second line follows the first a moment later (more than a moment under ASan).
        for (int i = 0; i < 50 && !(err.contains(loaded) && err.contains(headless)); ++i) {
            process.waitForReadyRead(100);
            err += process.readAllStandardError();
        }
        EXPECT_TRUE(err.contains(loaded)) << err.toStdString();
        EXPECT_TRUE(err.contains(headless)) << err.toStdString();
        // indexOf returns -1 when text is missing. Requiring init >= 0 and each later index to be
        // greater checks that all three lines are present and in order: AppState init, then the
        // API override, then the loaded config.
        const auto init = err.indexOf("AppState init");
        const auto override = err.indexOf("API base URL override: https://api.example");
        EXPECT_TRUE(init >= 0 && override > init && err.indexOf(loaded) > override)
            << err.toStdString();
        // A false result means the program was still running after 300 ms rather than exiting on
        // its own.
        EXPECT_FALSE(process.waitForFinished(300)) << "exited instead of running";
        EXPECT_EQ(process.state(), QProcess::Running);

        // A stop request (logout, Ctrl+C) ends it the orderly way.
        process.terminate();
        const bool stopped = process.waitForFinished(5'000);
        EXPECT_TRUE(stopped);
        // Kills and reaps a program that ignored the stop request, so the loop never leaves one
        // running.
        if (!stopped) {
            process.kill();
            process.waitForFinished(5'000);
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }
}

TEST_F(CliTest, PushToTalkAndStatusWithoutARunningInstanceSayWhyAndFail) {
    // dbus-run-session gives the program a fresh session bus on which no wispen instance is
    // registered.
    const QStringList privateBus{QStringLiteral("dbus-run-session"), QStringLiteral("--")};
    struct Row {
        const char* name;
        QStringList arguments;
        QStringList wrapper;
        QByteArray reason;
    };
    const Row rows[] = {
        {"status, no instance", {"status"}, privateBus, "Wispen is not running"},
        {"status --json, no instance", {"status", "--json"}, privateBus, "Wispen is not running"},
        {"ptt begin, no instance", {"ptt", "begin"}, privateBus, "Wispen is not running"},
        {"ptt toggle, no session bus", {"ptt", "toggle"}, {}, "no session bus"},
        {"status, no session bus", {"status"}, {}, "no session bus"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome result = run(row.arguments, row.wrapper);
        // Every case, including status --json, fails with exit code 3 and explains why on stderr
        // only.
        EXPECT_EQ(result.exitCode, 3) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
        EXPECT_TRUE(result.err.contains(row.reason)) << result.err.toStdString();
    }
}

} // namespace
