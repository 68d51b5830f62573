#include "session/UnsentMessages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

UnsentMessage message(const QString& words) {
    UnsentMessage unsent;
    unsent.message.message = QStringLiteral("[[TRANSCRIPT]]\n") + words;
    unsent.message.sessionKey = QStringLiteral("main");
    unsent.message.idempotencyKey = QStringLiteral("key-") + words;
    unsent.transcript = words;
    unsent.agentName = QStringLiteral("default");
    return unsent;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

TEST(UnsentMessages, EveryFieldSurvivesTheFileAndTheLastRemovalDeletesIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state/unsent.json"));
    UnsentMessage full = message(QStringLiteral("look at this"));
    AgentMessage& m = full.message;
    m.thinking = QStringLiteral("low");
    m.deliver = true;
    m.echo = true;
    m.echoMessage = QStringLiteral("🎙 look at this");
    m.echoIdentity = EchoIdentity{QStringLiteral("Ada"), std::nullopt};
    m.channel = QStringLiteral("slack");
    m.to = QStringLiteral("#general");
    m.files = {FileAttachment{QStringLiteral("screenshot.jpg"),
                              QStringLiteral("image/jpeg"),
                              QStringLiteral("/9j/4AAQ")}};
    m.extraSystemPrompt = QStringLiteral("Be brief.");
    full.screenshotBase64 = QStringLiteral("/9j/4AAQ");
    {
        UnsentMessages kept(path);
        ASSERT_FALSE(kept.load()) << "a missing file is an empty list";
        EXPECT_TRUE(kept.isEmpty());
        ASSERT_FALSE(kept.append(full));
        ASSERT_FALSE(kept.append(message(QStringLiteral("plain"))));
    }
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    UnsentMessages again(path);
    ASSERT_FALSE(again.load());
    ASSERT_EQ(again.messages().size(), 2);
    EXPECT_EQ(again.messages().at(0), full);
    EXPECT_EQ(again.messages().at(1), message(QStringLiteral("plain")));
    ASSERT_FALSE(again.removeFirst());
    ASSERT_FALSE(again.removeFirst());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(UnsentMessages, TheOldestGoWhenMoreThanTheLimitAreKept) {
    UnsentMessages kept;
    for (int i = 0; i < UnsentMessages::kMaxMessages + 2; ++i) {
        ASSERT_FALSE(kept.append(message(QString::number(i))));
    }
    ASSERT_EQ(kept.messages().size(), UnsentMessages::kMaxMessages);
    EXPECT_EQ(kept.messages().first().transcript, QStringLiteral("2"));
}

TEST(UnsentMessages, AFileThatCannotBeReadIsMovedAsideWithTheReason) {
    const struct {
        const char* name;
        QByteArray bytes;
        const char* reason;
    } rows[] = {
        {"not JSON", "{\"version\":1,", "not JSON"},
        {"another version", R"({"version":2,"messages":[]})", "format version 2"},
        {"a wrong type",
         R"({"version":1,"messages":[{"message":{"idempotencyKey":"k","deliver":"yes"}}]})",
         "messages[0].message.deliver is not true or false"},
        {"no key",
         R"({"version":1,"messages":[{"message":{"message":"hi"}}]})",
         "messages[0] has no idempotency key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("unsent.json"));
        writeFile(path, row.bytes);
        UnsentMessages kept(path);
        const auto error = kept.load();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message.contains(QString::fromLatin1(row.reason)))
            << error->message.toStdString();
        EXPECT_TRUE(kept.isEmpty());
        // The words stay on disk for whoever wants them; a new message starts a fresh file.
        const QStringList aside =
            QDir(dir.path()).entryList({QStringLiteral("unsent.json.bad-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readFile(dir.filePath(aside.first())), row.bytes);
        ASSERT_FALSE(kept.append(message(QStringLiteral("new"))));
        UnsentMessages fresh(path);
        ASSERT_FALSE(fresh.load());
        EXPECT_EQ(fresh.messages().size(), 1);
    }
}
