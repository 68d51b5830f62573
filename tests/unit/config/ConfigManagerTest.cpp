#include "config/ConfigManager.h"

#include "LogCapture.h"
#include "ManualClock.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::LogCapture;
using wispen::test::ManualClock;

namespace wispen {
// Readable failure output for the value structs.
void PrintTo(const AppConfig& config, std::ostream* os) {
    *os << QJsonDocument(encodeConfig(config)).toJson(QJsonDocument::Compact).toStdString();
}
} // namespace wispen

namespace {

constexpr auto kConfigCategory = "wispen.config";

class ConfigManagerTest : public ::testing::Test {
protected:
    QString home() const { return m_home.path(); }
    QString configDir() const { return home() + QStringLiteral("/.config/wispen"); }
    QString configPath() const { return configDir() + QStringLiteral("/config.json"); }
    QString openClawPath() const { return home() + QStringLiteral("/.openclaw/openclaw.json"); }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void writeConfig(const QByteArray& json) { writeFile(configPath(), json); }
    void writeOpenClawToken(const QString& token) {
        writeFile(openClawPath(),
                  QStringLiteral(
                      R"({"gateway": {"port": 18789, "auth": {"mode": "token", "token": "%1"}}})")
                      .arg(token)
                      .toUtf8());
    }
    QByteArray readConfigFile() const {
        QFile file(configPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static mode_t modeOf(const QString& path) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 07777;
    }

    ManualClock m_clock;
    QTemporaryDir m_home;
    ConfigManager m_manager{m_clock, configDir(), home()};
};

AppConfig with(const std::function<void(AppConfig&)>& change) {
    AppConfig config;
    change(config);
    return config;
}

struct DecodeCase {
    const char* name;
    std::optional<QByteArray> file;     // config.json; nullopt: no file
    std::optional<QByteArray> openClaw; // openclaw.json; nullopt: no file
    AppConfig expected;
    bool failureLine = false;    // the stdout line is expected
    QStringList configLogs = {}; // "wispen.config" lines expected, in order
};

const QByteArray kOpenClaw = R"({"gateway": {"auth": {"token": "oc-token"}}})";
const QString kNotFound = QStringLiteral("OpenClaw config not found at %1");
const QString kNoToken = QStringLiteral("Could not read gateway.auth.token from OpenClaw config");
// The warning for a key of config.json that could not be used.
QString fallback(const char* text) {
    return QStringLiteral("config.json: ") + QString::fromUtf8(text);
}

std::vector<DecodeCase> decodeCases() {
    const auto token = [](const QString& t) {
        return with([t](AppConfig& c) { c.gateway.token = t; });
    };
    return {
        {"no file, no OpenClaw file", std::nullopt, std::nullopt, AppConfig{}, false, {kNotFound}},
        {"no file, OpenClaw token", std::nullopt, kOpenClaw, token("oc-token")},
        {"remote gateway with token is kept as written, rest defaults",
         R"({"gateway": {"url": "wss://gw.example:443", "token": "file-token"}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway = {"wss://gw.example:443", "file-token"};
         })},
        {"gateway without token falls back whole to the local default",
         R"({"gateway": {"url": "wss://gw.example:443"}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("gateway.token" is missing; using the defaults for "gateway")")}},
        {"local URL: the OpenClaw token wins over the file's",
         R"({"gateway": {"url": "ws://localhost:18789", "token": "file-token"}})",
         kOpenClaw,
         token("oc-token")},
        {"127.0.0.1 is local too",
         R"({"gateway": {"url": "ws://127.0.0.1:18789", "token": "file-token"}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway = {"ws://127.0.0.1:18789", "oc-token"};
         })},
        {"local URL with no OpenClaw file keeps the file's token",
         R"({"gateway": {"url": "ws://localhost:18789", "token": "file-token"}})",
         std::nullopt,
         token("file-token"),
         false,
         {kNotFound}},
        {"trailing slash is remote: the file's token is kept",
         R"({"gateway": {"url": "ws://localhost:18789/", "token": "file-token"}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway = {"ws://localhost:18789/", "file-token"};
         })},
        {"trailing slash with an empty token takes the OpenClaw token",
         R"({"gateway": {"url": "ws://localhost:18789/", "token": ""}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway = {"ws://localhost:18789/", "oc-token"};
         })},
        {"remote with empty token and no OpenClaw file stays empty",
         R"({"gateway": {"url": "wss://gw.example", "token": ""}})",
         std::nullopt,
         with([](AppConfig& c) {
             c.gateway = {"wss://gw.example", ""};
         }),
         false,
         {kNotFound}},
        {"malformed OpenClaw file", std::nullopt, "{not json", AppConfig{}, false, {kNoToken}},
        {"OpenClaw token of the wrong type",
         std::nullopt,
         R"({"gateway": {"auth": {"token": 42}}})",
         AppConfig{},
         false,
         {kNoToken}},
        {"OpenClaw auth not an object",
         std::nullopt,
         R"({"gateway": {"auth": "token"}})",
         AppConfig{},
         false,
         {kNoToken}},
        {"an empty OpenClaw token counts as found",
         R"({"gateway": {"url": "ws://localhost:18789", "token": "file-token"}})",
         R"({"gateway": {"auth": {"token": ""}}})",
         AppConfig{}},
        {"voice with only a locale falls back whole",
         R"({"voice": {"locale": "de-DE"}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("voice.sendDelay" is missing; using the defaults for "voice")")}},
        {"voice complete, null prompt",
         R"({"voice": {"locale": "de-DE", "prompt": null, "sendDelay": 0, "engine": "parakeet"}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.voice = {"de-DE", std::nullopt, 0.0, "parakeet"};
         })},
        {"voice with a prompt of the wrong type falls back whole",
         R"({"voice": {"locale": "de-DE", "prompt": 7, "sendDelay": 2.5, "engine": "apple"}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("voice.prompt" is not text; using the defaults for "voice")")}},
        {"one agent under another name with only a session key",
         R"({"agents": {"ops": {"sessionKey": "ops-main"}}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             AgentProfile ops;
             ops.sessionKey = "ops-main";
             c.agents = {{"ops", ops}};
         })},
        {"an agent's bad fields fall back one by one",
         R"({"agents": {"a": {"sessionKey": 3, "thinking": "high", "deliver": "yes", "echo": false,
                              "channel": null, "to": "#ops", "trigger": ["hey ops", 4]}}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             AgentProfile a;
             a.thinking = "high";
             a.echo = false;
             a.to = "#ops";
             c.agents = {{"a", a}};
         }),
         false,
         {fallback(R"("agents.a.sessionKey" is not text; using its default)"),
          fallback(R"("agents.a.deliver" is not a boolean; using its default)"),
          fallback(R"("agents.a.trigger" is not a list of texts; using its default)")}},
        {"an agent that is not an object resets all agents",
         R"({"agents": {"ops": {"sessionKey": "ops"}, "bad": "x"}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("agents.bad" is not an object; using the defaults for "agents")")}},
        {"sound {} means no chime", R"({"sound": {}})", kOpenClaw, with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.sound.sendChime.reset();
         })},
        {"sound with a chime of the wrong type falls back to Glass",
         R"({"sound": {"sendChime": true}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("sound.sendChime" is not text; using the defaults for "sound")")}},
        {"keyCode 70000 does not fit 16 bits",
         R"({"hotkey": {"keyCode": 70000}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("hotkey.keyCode" is not a whole number from 0 to 65535; using the )"
                   R"(defaults for "hotkey")")}},
        {"keyCode fractions and negatives are wrong too",
         R"({"hotkey": {"keyCode": 54.5}, "mic": {"deviceID": -1}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("hotkey.keyCode" is not a whole number from 0 to 65535; using the )"
                   R"(defaults for "hotkey")"),
          fallback(R"("mic.deviceID" is not a whole number from 0 to 4294967295; using the )"
                   R"(defaults for "mic")")}},
        {"keyCode and deviceID at their limits",
         R"({"hotkey": {"keyCode": 65535}, "mic": {"deviceID": 4294967295}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.hotkey.keyCode = 65535;
             c.mic.deviceID = 4294967295u;
         })},
        {"a minimum hold in milliseconds",
         R"({"hotkey": {"keyCode": 61, "minimumHoldMs": 300}, "mic": {"deviceID": 2}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.hotkey = {61, 300};
             c.mic.deviceID = 2;
         })},
        {"a negative minimum hold",
         R"({"hotkey": {"keyCode": 61, "minimumHoldMs": -5}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("hotkey.minimumHoldMs" is not a whole number from 0 to 4294967295; using )"
                   R"(the defaults for "hotkey")")}},
        {"deviceID beyond 32 bits",
         R"({"hotkey": {"keyCode": 61}, "mic": {"deviceID": 4294967296}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.hotkey.keyCode = 61;
         }),
         false,
         {fallback(R"("mic.deviceID" is not a whole number from 0 to 4294967295; using the )"
                   R"(defaults for "mic")")}},
        {"screenshot without redactPII falls back whole",
         R"({"screenshot": {"activeWindowOnly": false, "redactBinary": "/usr/bin/redact"}})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("screenshot.redactPII" is missing; using the defaults for "screenshot")")}},
        {"empty echoIdentity object is present; wrong-typed keys fall back",
         R"({"echoIdentity": {}, "injectVoiceContext": "no", "apiBaseURL": 5,
             "screenshot": {"activeWindowOnly": false, "redactPII": true, "redactBinary": null}})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.echoIdentity = EchoIdentity{};
             c.screenshot = {false, true, std::nullopt};
         }),
         false,
         {fallback(R"("injectVoiceContext" is not a boolean; using its default)"),
          fallback(R"("apiBaseURL" is not text; using its default)")}},
        {"echoIdentity of the wrong type is absent; nulls take defaults; unknown keys ignored",
         R"({"echoIdentity": "me", "gateway": null, "voice": null, "agents": null, "future": 1,
             "injectVoiceContext": false, "apiBaseURL": "https://api.example"})",
         kOpenClaw,
         with([](AppConfig& c) {
             c.gateway.token = "oc-token";
             c.injectVoiceContext = false;
             c.apiBaseURL = "https://api.example";
         }),
         false,
         {fallback(R"("echoIdentity" is not an object; using its defaults)")}},
        {"sections that are not objects take their defaults",
         R"({"voice": 5, "agents": [], "sound": "Glass"})",
         kOpenClaw,
         token("oc-token"),
         false,
         {fallback(R"("voice" is not an object; using its defaults)"),
          fallback(R"("agents" is not an object; using its defaults)"),
          fallback(R"("sound" is not an object; using its defaults)")}},
        {"array at the top level", "[1, 2]", kOpenClaw, token("oc-token"), true},
        {"malformed JSON", R"({"gateway": )", std::nullopt, AppConfig{}, true, {kNotFound}},
        {"empty file", "", kOpenClaw, token("oc-token"), true},
    };
}

TEST_F(ConfigManagerTest, DecodesEachFileIntoTheExpectedConfiguration) {
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        QFile::remove(configPath());
        QFile::remove(openClawPath());
        if (c.file) {
            writeConfig(*c.file);
        }
        if (c.openClaw) {
            writeFile(openClawPath(), *c.openClaw);
        }
        m_manager.invalidate();

        LogCapture logs;
        ::testing::internal::CaptureStdout();
        const AppConfig config = m_manager.load();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(config, c.expected);
        if (c.failureLine) {
            EXPECT_TRUE(out.starts_with("[Config] Failed to load config: ")) << out;
            EXPECT_TRUE(out.ends_with(". Using defaults.\n")) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        QStringList expectedLogs;
        for (const auto& line : c.configLogs) {
            expectedLogs << (line == kNotFound ? line.arg(openClawPath()) : line);
        }
        EXPECT_EQ(logs.messages(kConfigCategory), expectedLogs);
    }
}

TEST_F(ConfigManagerTest, UnreadableFileReportsOnStdoutAndGivesDefaults) {
    writeOpenClawToken("oc-token");
    ASSERT_TRUE(QDir().mkpath(configPath())); // a folder where the file should be

    ::testing::internal::CaptureStdout();
    const AppConfig config = m_manager.load();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(config, with([](AppConfig& c) { c.gateway.token = "oc-token"; }));
    EXPECT_TRUE(out.starts_with("[Config] Failed to load config: ")) << out;
    EXPECT_TRUE(out.ends_with(". Using defaults.\n")) << out;
}

TEST_F(ConfigManagerTest, DevicesPipesAndHugeFilesAreRefusedWithTheReason) {
    struct Row {
        const char* name;
        std::function<void(const QString& path)> make;
        const char* reason;
        const char* openClawReason;
    };
    const auto link = [](const char* target) {
        return [target](const QString& path) {
            ASSERT_EQ(::symlink(target, QFile::encodeName(path).constData()), 0);
        };
    };
    const Row rows[] = {
        {"symbolic link to /dev/zero",
         link("/dev/zero"),
         "is a device, not a regular file",
         "is a device, not a regular file"},
        {"symbolic link to /dev/urandom",
         link("/dev/urandom"),
         "is a device, not a regular file",
         "is a device, not a regular file"},
        {"named pipe without a writer",
         [](const QString& path) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         "is a named pipe, not a regular file",
         "is a named pipe, not a regular file"},
        {"files of several megabytes",
         [](const QString& path) { writeFile(path, "{}" + QByteArray(5 * 1024 * 1024, ' ')); },
         "is larger than 1048576 bytes",
         "is larger than 4194304 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(home()).removeRecursively();
        QDir().mkpath(configDir());
        QDir().mkpath(home() + "/.openclaw");
        row.make(configPath());
        row.make(openClawPath());
        m_manager.invalidate();

        LogCapture logs;
        ::testing::internal::CaptureStdout();
        const AppConfig config = m_manager.load();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(config, AppConfig{});
        EXPECT_EQ(out,
                  QStringLiteral("[Config] Failed to load config: %1 %2. Using defaults.\n")
                      .arg(configPath(), row.reason)
                      .toStdString());
        EXPECT_EQ(logs.messages(kConfigCategory),
                  QStringList{QStringLiteral("Could not read the OpenClaw config: %1 %2")
                                  .arg(openClawPath(), row.openClawReason)});
    }
}

TEST_F(ConfigManagerTest, FailureLineGoesToStandardErrorWhenAsked) {
    writeConfig("[]");
    m_manager.setFailureLineStream(ConfigManager::FailureLineStream::StandardError);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    m_manager.load();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[Config] Failed to load config: "), std::string::npos) << err;
}

TEST_F(ConfigManagerTest, LoadWithoutAFileCreatesNothing) {
    m_manager.load();
    EXPECT_FALSE(QFileInfo::exists(configDir()));
}

TEST_F(ConfigManagerTest, CachesForThirtySecondsOfTheClock) {
    writeOpenClawToken("t");
    writeConfig(R"({"hotkey": {"keyCode": 55}})");
    EXPECT_EQ(m_manager.load().hotkey.keyCode, 55);

    writeConfig(R"({"hotkey": {"keyCode": 58}})");
    writeOpenClawToken("t2");
    m_clock.advance(29'999ms);
    const AppConfig cached = m_manager.load();
    EXPECT_EQ(cached.hotkey.keyCode, 55) << "read the disk within 30 s";
    EXPECT_EQ(cached.gateway.token, "t");

    m_clock.advance(1ms);
    const AppConfig fresh = m_manager.load();
    EXPECT_EQ(fresh.hotkey.keyCode, 58);
    EXPECT_EQ(fresh.gateway.token, "t2");
}

TEST_F(ConfigManagerTest, SaveRestartsTheCacheAndInvalidateForcesARead) {
    writeOpenClawToken("t");
    m_manager.load();
    m_clock.advance(20s);

    AppConfig saved;
    saved.hotkey.keyCode = 61;
    ASSERT_FALSE(m_manager.save(saved));
    EXPECT_EQ(m_manager.load(), saved);

    writeConfig(R"({"hotkey": {"keyCode": 58}})");
    m_clock.advance(20s); // 40 s after the read, 20 s after the save
    EXPECT_EQ(m_manager.load(), saved);

    m_manager.invalidate();
    EXPECT_EQ(m_manager.load().hotkey.keyCode, 58);

    writeConfig(R"({"hotkey": {"keyCode": 55}})");
    m_manager.invalidate();
    EXPECT_EQ(m_manager.load().hotkey.keyCode, 55);
}

// A wall clock set back by the user.
class SettableClock final : public Clock {
public:
    TimePoint time = TimePoint(std::chrono::hours(500'000));
    TimePoint now() const override { return time; }
    QCoro::Task<SleepResult> sleep(Duration, CancellationToken) override {
        co_return SleepResult::Elapsed;
    }
};

TEST_F(ConfigManagerTest, ClockSetBackMakesTheCacheStale) {
    SettableClock clock;
    ConfigManager manager(clock, configDir(), home());
    writeConfig(R"({"hotkey": {"keyCode": 55}})");
    EXPECT_EQ(manager.load().hotkey.keyCode, 55);

    writeConfig(R"({"hotkey": {"keyCode": 58}})");
    clock.time -= 1h;
    EXPECT_EQ(manager.load().hotkey.keyCode, 58);
}

TEST_F(ConfigManagerTest, FailedSaveReportsTheErrorAndKeepsTheCache) {
    writeConfig(R"({"hotkey": {"keyCode": 55}})");
    const AppConfig before = m_manager.load();

    // The config folder cannot be created: a file stands in its place.
    QFile::remove(configPath());
    QDir(configDir()).removeRecursively();
    writeFile(configDir(), "not a folder");
    AppConfig changed = before;
    changed.hotkey.keyCode = 61;
    const auto error = m_manager.save(changed);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->message.isEmpty());
    EXPECT_EQ(m_manager.load(), before);
}

AppConfig everyFieldSet() {
    AppConfig c;
    c.gateway = {"wss://gw.example:8443/ws", "secret-token"};
    c.voice = {"fr-FR", "Technical vocabulary", 2.75, "parakeet"};
    AgentProfile ops;
    ops.sessionKey = "ops";
    ops.thinking = "high";
    ops.deliver = false;
    ops.echo = false;
    ops.channel = "discord";
    ops.to = "#alerts";
    ops.trigger = {"ops", "hey ops"};
    c.agents = {{"default", AgentProfile{}}, {"ops", ops}};
    c.screenshot = {false, true, "/usr/local/bin/redact"};
    c.sound.sendChime = "Ping";
    c.hotkey.keyCode = 58;
    c.hotkey.minimumHoldMs = 250;
    c.mic.deviceID = 4'000'000'000u;
    c.echoIdentity = EchoIdentity{"Ada", "https://example.org/ada.png"};
    c.injectVoiceContext = false;
    c.apiBaseURL = "https://api.example";
    return c;
}

TEST_F(ConfigManagerTest, SaveThenLoadRoundTripsEveryField) {
    for (const AppConfig& config : {everyFieldSet(), with([](AppConfig& c) {
                                        c.gateway = {"wss://gw.example", "x"};
                                        c.sound.sendChime.reset();
                                        c.echoIdentity = EchoIdentity{};
                                        c.agents.clear();
                                    })}) {
        ASSERT_FALSE(m_manager.save(config));
        ConfigManager fresh(m_clock, configDir(), home());
        EXPECT_EQ(fresh.load(), config);
    }
}

TEST_F(ConfigManagerTest, SavedFileIsSortedPrettyAndOmitsAbsentOptionals) {
    AppConfig config;
    config.gateway.token = "abc";
    config.sound.sendChime.reset();
    ASSERT_FALSE(m_manager.save(config));
    EXPECT_EQ(readConfigFile(), QByteArray(R"({
    "agents": {
        "default": {
            "channel": "slack",
            "deliver": true,
            "echo": true,
            "sessionKey": "main",
            "thinking": "low",
            "trigger": [
            ]
        }
    },
    "gateway": {
        "token": "abc",
        "url": "ws://localhost:18789"
    },
    "hotkey": {
        "keyCode": 54
    },
    "injectVoiceContext": true,
    "mic": {
    },
    "screenshot": {
        "activeWindowOnly": true,
        "redactPII": false
    },
    "sound": {
    },
    "voice": {
        "engine": "auto",
        "locale": "en-US",
        "sendDelay": 5
    }
}
)"));
}

TEST_F(ConfigManagerTest, LocalConfigurationSavesTheResolvedOpenClawToken) {
    writeOpenClawToken("oc-token");
    ASSERT_FALSE(m_manager.save(m_manager.load()));
    const auto saved = QJsonDocument::fromJson(readConfigFile()).object();
    EXPECT_EQ(saved["gateway"]["token"].toString(), "oc-token");
}

TEST_F(ConfigManagerTest, ConfigFileIsOwnerOnlyOnCreateAndReplace) {
    ASSERT_FALSE(m_manager.save(AppConfig{}));
    EXPECT_EQ(modeOf(configPath()), 0600u);

    // A file that was world-readable before is replaced by an owner-only one.
    ASSERT_EQ(::chmod(QFile::encodeName(configPath()).constData(), 0644), 0);
    ASSERT_FALSE(m_manager.save(everyFieldSet()));
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_EQ(QDir(configDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
}

} // namespace
