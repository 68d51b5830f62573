#include "settings/SettingsEditor.h"

#include "Await.h"
#include "ManualClock.h"
#include "config/ConfigManager.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::ManualClock;

namespace {

class SettingsEditorTest : public ::testing::Test {
protected:
    SettingsEditorTest() {
        QFile file(dir.path() + QStringLiteral("/config.json"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{
                                     {QStringLiteral("gateway"),
                                      QJsonObject{{QStringLiteral("url"), "wss://gw.example:443"},
                                                  {QStringLiteral("token"), "secret"}}},
                                     {QStringLiteral("voice"),
                                      QJsonObject{{QStringLiteral("locale"), "en-US"},
                                                  {QStringLiteral("sendDelay"), 3},
                                                  {QStringLiteral("engine"), "auto"}}},
                                 })
                       .toJson());
    }

    AppConfig onDisk() {
        config.invalidate();
        return config.load();
    }

    // Lets the pending save run.
    void settle() {
        clock.advance(SettingsEditor::kSaveDelay);
        ASSERT_TRUE(awaitFor(editor.saved()));
    }

    QTemporaryDir dir;
    ManualClock clock;
    ConfigManager config{clock, dir.path(), dir.path()};
    QString engine = QStringLiteral("auto");
    QList<AppConfig> saves;
    SettingsEditor editor{clock,
                          config,
                          [this] { return engine; },
                          [this](const AppConfig& saved) { saves << saved; }};
};

} // namespace

TEST_F(SettingsEditorTest, LoadingReadsTheFieldsAndChangesBeforeItAreNeverSaved) {
    editor.setSendDelay(9);
    clock.advance(SettingsEditor::kSaveDelay);
    EXPECT_TRUE(saves.isEmpty());

    editor.load();
    EXPECT_TRUE(editor.isRemote());
    EXPECT_EQ(editor.remoteURL(), QStringLiteral("wss://gw.example:443"));
    EXPECT_EQ(editor.remoteToken(), QStringLiteral("secret"));
    EXPECT_EQ(editor.sendDelay(), 3.0);
    EXPECT_EQ(onDisk().voice.sendDelay, 3.0);
}

TEST_F(SettingsEditorTest, ABurstOfChangesIsOneSaveAfterTheLastAndReachesTheCallback) {
    editor.load();
    editor.setRemoteURL(QStringLiteral("wss://gw.example:4"));
    clock.advance(std::chrono::milliseconds(200));
    editor.setRemoteURL(QStringLiteral("wss://gw.example:44"));
    clock.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(saves.isEmpty()) << "saved before 0.3 s had passed since the last change";
    editor.setHotkeyCode(58);
    settle();
    ASSERT_EQ(saves.size(), 1);
    EXPECT_EQ(saves.first().gateway.url, QStringLiteral("wss://gw.example:44"));
    EXPECT_EQ(onDisk().hotkey.keyCode, 58);
    EXPECT_EQ(onDisk().gateway.token, QStringLiteral("secret"));
}

TEST_F(SettingsEditorTest, AnEngineChangeAloneIsSaved) {
    editor.load();
    engine = QStringLiteral("parakeet");
    editor.engineChanged();
    settle();
    EXPECT_EQ(onDisk().voice.engine, QStringLiteral("parakeet"));
    EXPECT_EQ(saves.size(), 1);
}

TEST_F(SettingsEditorTest, LocalModeWritesTheLocalGatewayAndAnEmptyRemoteURLSavesNothing) {
    editor.load();
    editor.setRemoteURL(QStringLiteral("   "));
    settle();
    EXPECT_TRUE(saves.isEmpty());
    EXPECT_EQ(onDisk().gateway.url, QStringLiteral("wss://gw.example:443"));

    editor.setRemote(false);
    settle();
    EXPECT_EQ(onDisk().gateway.url, QStringLiteral("ws://localhost:18789"));
}

// A gateway on this machine on another port, with its own token, opens in local mode; saving
// another setting keeps it instead of moving to the default port without a token.
TEST_F(SettingsEditorTest, AnotherSettingKeepsTheUsersOwnLocalGateway) {
    AppConfig local = config.load();
    local.gateway = GatewayConfig{QStringLiteral("ws://127.0.0.1:40123"), QStringLiteral("t0k")};
    ASSERT_FALSE(config.save(local).has_value());
    config.invalidate();
    editor.load();
    ASSERT_FALSE(editor.isRemote());

    editor.setHotkeyCode(61);
    settle();
    EXPECT_EQ(onDisk().hotkey.keyCode, 61);
    EXPECT_EQ(onDisk().gateway.url, QStringLiteral("ws://127.0.0.1:40123"));
    EXPECT_EQ(onDisk().gateway.token, QStringLiteral("t0k"));
}

TEST_F(SettingsEditorTest, AFailedWriteShowsSaveFailedAndDoesNotReconnect) {
    editor.load();
    // A folder where config.json should be makes the write fail.
    QFile::remove(dir.path() + QStringLiteral("/config.json"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.json")));
    editor.setSendDelay(0);
    settle();
    EXPECT_EQ(editor.saveError(), QStringLiteral("Save failed"));
    EXPECT_TRUE(saves.isEmpty());
}
