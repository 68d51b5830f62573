#include "config/Preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wispen;

namespace {

class PreferencesTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.path() + QStringLiteral("/wispen/preferences.conf"); }
    QByteArray fileText() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeFile(const QByteArray& text) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    QTemporaryDir m_dir;
};

TEST_F(PreferencesTest, AbsentKeysReadAsTheirDefaults) {
    const Preferences preferences(path());
    EXPECT_EQ(preferences.onboardingStep(), 0);
    for (int version = 2; version <= 6; ++version) {
        EXPECT_FALSE(preferences.isOnboardingMigrated(version));
    }
    EXPECT_EQ(preferences.sessionMode(), "main");
    EXPECT_EQ(preferences.transcriptionEngine(), "auto");
    EXPECT_FALSE(preferences.isParakeetNudgeDismissed());
    EXPECT_EQ(preferences.analyticsDeviceId(), "");
    EXPECT_EQ(preferences.parakeetIdleReleaseMinutes(), 10);
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(PreferencesTest, ChangesAreOnDiskAtOnceUnderTheirKeys) {
    {
        Preferences preferences(path());
        preferences.setOnboardingStep(2);
        preferences.setOnboardingMigrated(4, true);
        preferences.setSessionMode("standalone");
        preferences.setTranscriptionEngine("parakeet");
        preferences.setParakeetNudgeDismissed(true);
        preferences.setAnalyticsDeviceId("ab12");
        preferences.setParakeetIdleReleaseMinutes(0);

        const QByteArray text = fileText();
        for (const char* line : {"wispen.onboardingStep=2",
                                 "wispen.onboardingV4Migrated=true",
                                 "wispen.sessionMode=standalone",
                                 "wispen.transcriptionEngine=parakeet",
                                 "wispen.parakeetNudgeDismissed=true",
                                 "wispen.analyticsDeviceId=ab12",
                                 "wispen.parakeetIdleReleaseMinutes=0"}) {
            EXPECT_TRUE(text.contains(line)) << line << "\n" << text.toStdString();
        }
    }
    const Preferences reopened(path());
    EXPECT_EQ(reopened.onboardingStep(), 2);
    EXPECT_TRUE(reopened.isOnboardingMigrated(4));
    EXPECT_FALSE(reopened.isOnboardingMigrated(5));
    EXPECT_EQ(reopened.sessionMode(), "standalone");
    EXPECT_EQ(reopened.transcriptionEngine(), "parakeet");
    EXPECT_TRUE(reopened.isParakeetNudgeDismissed());
    EXPECT_EQ(reopened.analyticsDeviceId(), "ab12");
    EXPECT_EQ(reopened.parakeetIdleReleaseMinutes(), 0);
}

TEST_F(PreferencesTest, UnknownTextsReadAsTheDefaultChoice) {
    Preferences preferences(path());
    struct Case {
        const char* stored;
        const char* mode;
        const char* engine;
    };
    for (const Case& c : {Case{"main", "main", "auto"},
                          Case{"Standalone", "main", "auto"},
                          Case{"apple", "main", "apple"},
                          Case{"", "main", "auto"},
                          Case{"whisper", "main", "auto"}}) {
        SCOPED_TRACE(c.stored);
        preferences.setSessionMode(c.stored);
        preferences.setTranscriptionEngine(c.stored);
        EXPECT_EQ(preferences.sessionMode(), c.mode);
        EXPECT_EQ(preferences.transcriptionEngine(), c.engine);
    }
    writeFile("[General]\nwispen.onboardingStep=three\n");
    EXPECT_EQ(Preferences(path()).onboardingStep(), 0);
    for (const char* minutes : {"-5", "ten", ""}) {
        SCOPED_TRACE(minutes);
        writeFile(QByteArray("[General]\nwispen.parakeetIdleReleaseMinutes=") + minutes + "\n");
        EXPECT_EQ(Preferences(path()).parakeetIdleReleaseMinutes(), 10);
    }
}

TEST_F(PreferencesTest, AFileThatIsNoFileOrFarTooLargeIsKeptAsideAndTheyStartOver) {
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
    } rows[] = {
        {"a named pipe (reading it would block)",
         [](const QString& at) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
         }},
        {"a link to an endless device",
         [](const QString& at) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at)); }},
        {"a file of many megabytes",
         [](const QString& at) {
             QFile file(at);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize(64ll * 1024 * 1024));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString at = dir.filePath(QStringLiteral("preferences.conf"));
        row.make(at);
        Preferences preferences(at);
        EXPECT_EQ(preferences.onboardingStep(), 0);
        preferences.setOnboardingStep(3);
        EXPECT_EQ(Preferences(at).onboardingStep(), 3);
        EXPECT_TRUE(QFileInfo(at).isFile() && !QFileInfo(at).isSymLink());
        EXPECT_EQ(QDir(dir.path())
                      .entryList({QStringLiteral("preferences.conf.bad-*")},
                                 QDir::AllEntries | QDir::System)
                      .size(),
                  1);
    }
}

} // namespace
