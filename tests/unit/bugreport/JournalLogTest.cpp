#include "bugreport/JournalLog.h"

#include "QtPrinters.h"
#include "bugreport/LogRing.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace wispen;

namespace {

constexpr auto kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct Entry {
    QByteArray identifier = "wispen";
    uint uid = getuid();
    int pid = 100;
    QByteArray category = "wispen.gateway";
    QByteArray message;
    int priority = 6;
};

// A journal file holding `entries` in order, one microsecond apart from `startUsec`, written by
// systemd-journal-remote from the journal's export format.
QString
writeJournal(const QTemporaryDir& dir, const std::vector<Entry>& entries, quint64 startUsec) {
    QByteArray exported;
    quint64 index = 0;
    for (const Entry& entry : entries) {
        ++index;
        exported += "__CURSOR=s=0;i=" + QByteArray::number(index) + "\n";
        exported += "__REALTIME_TIMESTAMP=" + QByteArray::number(startUsec + index) + "\n";
        exported += "__MONOTONIC_TIMESTAMP=" + QByteArray::number(index) + "\n";
        exported += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
        // MESSAGE in the binary form, which may hold line breaks.
        exported += "MESSAGE\n";
        char length[8];
        qToLittleEndian<quint64>(quint64(entry.message.size()), length);
        exported += QByteArray(length, 8) + entry.message + "\n";
        exported += "PRIORITY=" + QByteArray::number(entry.priority) + "\n";
        exported += "SYSLOG_IDENTIFIER=" + entry.identifier + "\n";
        exported += "_UID=" + QByteArray::number(entry.uid) + "\n";
        exported += "_PID=" + QByteArray::number(entry.pid) + "\n";
        exported += "WISPEN_CATEGORY=" + entry.category + "\n\n";
    }
    const QString journal = dir.filePath(QStringLiteral("test.journal"));
    QProcess writer;
    writer.start(QString::fromLatin1(kJournalRemote),
                 {QStringLiteral("--output=") + journal, QStringLiteral("-")});
    writer.write(exported);
    writer.closeWriteChannel();
    if (!writer.waitForFinished(10'000) || writer.exitCode() != 0) {
        ADD_FAILURE() << "systemd-journal-remote failed: " << writer.errorString().toStdString()
                      << writer.readAllStandardError().toStdString();
    }
    return journal;
}

QString lineAt(quint64 usec, const char* level, const char* category, const QString& message) {
    return LogRing::formatLine(level,
                               QString::fromLatin1(category),
                               message,
                               QDateTime::fromMSecsSinceEpoch(qint64(usec / 1000)));
}

TEST(JournalLog, ReadsTheNewestLinesOfThisUsersEarlierRuns) {
    QTemporaryDir dir;
    const quint64 start = 1'790'000'000'000'000;
    const std::vector<Entry> entries = {
        {.message = "oldest"},
        {.message = "connected"},
        {.identifier = "firefox", .message = "another program"},
        {.uid = getuid() + 1, .message = "another user's Wispen"},
        {.category = "qt.network.ssl", .message = "a library's line"},
        {.pid = 200, .category = "wispen.voice", .message = "model\nloaded", .priority = 4},
        {.pid = 300, .message = "this process"},
        {.pid = 200, .category = "wispen.session", .message = "failed", .priority = 3},
    };
    const QString journal = writeJournal(dir, entries, start);

    EXPECT_EQ(JournalLog::recentLines(10, 300, {journal}),
              (QStringList{lineAt(start + 1, "info", "wispen.gateway", "oldest"),
                           lineAt(start + 2, "info", "wispen.gateway", "connected"),
                           lineAt(start + 6, "warning", "wispen.voice", "model\nloaded"),
                           lineAt(start + 8, "error", "wispen.session", "failed")}));
    // The newest ones when there are more; this process's too when it is not left out.
    EXPECT_EQ(JournalLog::recentLines(2, std::nullopt, {journal}),
              (QStringList{lineAt(start + 7, "info", "wispen.gateway", "this process"),
                           lineAt(start + 8, "error", "wispen.session", "failed")}));
    EXPECT_EQ(lineAt(start + 6, "warning", "wispen.voice", "model\nloaded").count('\n'), 0);

    EXPECT_TRUE(
        JournalLog::recentLines(10, 300, {dir.filePath(QStringLiteral("none.journal"))}).isEmpty());
}

} // namespace
