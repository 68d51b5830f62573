#include "LogHandler.h"

#include "bugreport/LogRing.h"

#include <QByteArray>
#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace wispen {
namespace {

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to stderr.
bool stderrIsJournal() {
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    if (stream.isEmpty()) {
        return false;
    }
    const auto parts = stream.split(':');
    struct stat st {};
    if (parts.size() != 2 || fstat(fileno(stderr), &st) != 0) {
        return false;
    }
    return parts[0].toULongLong() == st.st_dev && parts[1].toULongLong() == st.st_ino;
}

int priorityOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_ERR;
    case QtFatalMsg:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

void journalHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogRing::process().append(type, context.category, message);
    const QByteArray text = message.toUtf8();
    sd_journal_send("MESSAGE=%s",
                    text.constData(),
                    "PRIORITY=%d",
                    priorityOf(type),
                    "WISPEN_CATEGORY=%s",
                    context.category ? context.category : "default",
                    "SYSLOG_IDENTIFIER=wispen",
                    nullptr);
}

void stderrHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogRing::process().append(type, context.category, message);
    const QByteArray line =
        QStringLiteral("%1 %2 %3: %4\n")
            .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                 QString::fromLatin1(context.category ? context.category : "default"),
                 QString::fromLatin1(LogRing::levelName(type)),
                 message)
            .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

std::function<void()>& warningHook() {
    static std::function<void()> s_hook;
    return s_hook;
}

QtMessageHandler s_writer = nullptr;
thread_local bool s_inHook = false;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    s_writer(type, context, message);
    if (type == QtDebugMsg || type == QtInfoMsg || s_inHook || !warningHook()) {
        return;
    }
    s_inHook = true;
    warningHook()();
    s_inHook = false;
}

} // namespace

void setWarningHook(std::function<void()> hook) {
    warningHook() = std::move(hook);
}

void installLogHandler() {
    // Info and above by default; QT_LOGGING_RULES (e.g. "wispen.*.debug=true") overrides.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nwispen.*.info=true"));
    s_writer = stderrIsJournal() ? journalHandler : stderrHandler;
    qInstallMessageHandler(handler);
}

} // namespace wispen
