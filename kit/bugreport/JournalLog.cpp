/*
 * Reads this user's earlier Wispen log lines back out of the systemd journal and formats them
 * exactly as LogRing formats its in-memory lines, so both sources read alike in a bug report.
 * open() picks either the local journals or the given files, and the handle is owned by a
 * unique_ptr that closes it on every return path. recentLines() adds its matches, seeks to the
 * tail and walks backwards through the journal. field() pulls single values out of the current
 * entry, and the collected lines are reversed at the end so the oldest comes first.
 */
#include "bugreport/JournalLog.h"

#include "bugreport/LogRing.h"
#include "bugreport/Logging.h"

#include <QByteArray>
#include <QDateTime>

#include <memory>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace wispen::JournalLog {

namespace {

struct JournalCloser {
    void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

// The value of `field` in the current entry, empty when it has none.
QByteArray field(sd_journal* journal, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    // sd_journal_get_data yields the raw "NAME=value" bytes of the current entry; a negative
    // result means the field is absent or unreadable.
    if (sd_journal_get_data(journal, name, &data, &length) < 0) {
        return {};
    }
    // The bytes are copied because the pointer refers to journal memory that the next journal call
    // may reuse.
    const QByteArray entry(static_cast<const char*>(data), qsizetype(length));
    const qsizetype equals = entry.indexOf('=');
    // Strips the "NAME=" prefix, e.g. "PRIORITY=4" becomes "4".
    return equals < 0 ? QByteArray() : entry.mid(equals + 1);
}

// Maps syslog priorities: 0 to 2 give "fatal", 3 "error", 4 "warning" and 7 "debug"; 5, 6 and any
// other value give "info".
const char* levelOfPriority(int priority) {
    switch (priority) {
    case 0:
    case 1:
    case 2:
        return "fatal";
    case 3:
        return "error";
    case 4:
        return "warning";
    case 7:
        return "debug";
    default:
        return "info";
    }
}

Journal open(const QStringList& files) {
    sd_journal* journal = nullptr;
    int result = 0;
    if (files.isEmpty()) {
        // SD_JOURNAL_LOCAL_ONLY restricts the read to journals written on this machine.
        result = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
    } else {
        // The encoded arrays are all built before any pointer is taken, so growing this vector
        // cannot move data that `paths` points at; they outlive the open call.
        std::vector<QByteArray> encoded;
        for (const QString& file : files) {
            encoded.push_back(file.toLocal8Bit());
        }
        std::vector<const char*> paths;
        for (const QByteArray& path : encoded) {
            paths.push_back(path.constData());
        }
        // sd_journal_open_files expects a null-terminated array of paths.
        paths.push_back(nullptr);
        result = sd_journal_open_files(&journal, paths.data(), 0);
    }
    if (result < 0) {
        // sd-journal returns negative errno values, hence the negation.
        qCDebug(lcBugReport, "No journal to read: %s", strerror(-result));
        return nullptr;
    }
    return Journal(journal);
}

} // namespace

QStringList recentLines(int count, std::optional<pid_t> excludePid, const QStringList& files) {
    if (count <= 0) {
        return {};
    }
    const Journal journal = open(files);
    if (!journal) {
        return {};
    }
    // Matching on _UID keeps other users' Wispen processes out; sd-journal ANDs matches on
    // different fields with the identifier match below.
    const QByteArray uid = "_UID=" + QByteArray::number(getuid());
    if (sd_journal_add_match(journal.get(), "SYSLOG_IDENTIFIER=wispen", 0) < 0 ||
        sd_journal_add_match(journal.get(), uid.constData(), size_t(uid.size())) < 0 ||
        sd_journal_seek_tail(journal.get()) < 0) {
        return {};
    }
    const QByteArray excluded = excludePid ? QByteArray::number(*excludePid) : QByteArray();
    QStringList newestFirst;
    // The loop ends when `count` lines are collected or kMaxEntriesExamined entries have been
    // looked at, which bounds the time spent when most entries are skipped.
    for (int examined = 0; examined < kMaxEntriesExamined && newestFirst.size() < count;
         ++examined) {
        // A result of 0 means the oldest entry has been passed and a negative one means an error;
        // both end the walk.
        if (sd_journal_previous(journal.get()) <= 0) {
            break;
        }
        const QByteArray category = field(journal.get(), "WISPEN_CATEGORY");
        // An empty `excluded` means no process is skipped.
        if (!category.startsWith("wispen.") ||
            (!excluded.isEmpty() && field(journal.get(), "_PID") == excluded)) {
            continue;
        }
        uint64_t usec = 0;
        if (sd_journal_get_realtime_usec(journal.get(), &usec) < 0) {
            continue;
        }
        const int priority = field(journal.get(), "PRIORITY").toInt();
        newestFirst.append(
            LogRing::formatLine(levelOfPriority(priority),
                                QString::fromUtf8(category),
                                QString::fromUtf8(field(journal.get(), "MESSAGE")),
                                QDateTime::fromMSecsSinceEpoch(qint64(usec / 1000))));
    }
    // Entries were gathered newest first; iterating in reverse returns them oldest first.
    return QStringList(newestFirst.crbegin(), newestFirst.crend());
}

} // namespace wispen::JournalLog
