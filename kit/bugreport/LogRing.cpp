/*
 * Holds a bounded, mutex-guarded deque of formatted log lines from Wispen's own categories.
 * append() filters and formats each message and trims the deque from the front, and lines() copies
 * out the newest ones for a bug report. formatLine() is static so that JournalLog can produce
 * lines of the same shape.
 */
#include "bugreport/LogRing.h"

#include <QMutexLocker>

#include <algorithm>

namespace wispen {

const char* LogRing::levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "error";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

QString LogRing::formatLine(const char* level,
                            const QString& category,
                            const QString& message,
                            const QDateTime& time) {
    // Only the message is truncated, so a finished line can exceed kMaxLineLength by the
    // timestamp, category and level prefix, and by escaping.
    QString line = QStringLiteral("%1 %2 %3: %4")
                       .arg(time.toString(Qt::ISODateWithMs),
                            category,
                            QString::fromLatin1(level),
                            message.left(kMaxLineLength));
    // One entry is one line: a message with line breaks would read as several.
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    line.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return line;
}

// The capacity is clamped to at least 1, so a zero or negative capacity still keeps the newest
// line.
LogRing::LogRing(int capacity)
    : m_capacity(std::max(1, capacity)) {}

LogRing& LogRing::process() {
    // A function-local static is initialised exactly once even when several threads call this
    // first, so every caller gets the same ring.
    static LogRing* const s_ring = new LogRing;
    return *s_ring;
}

void LogRing::append(QtMsgType type,
                     const char* category,
                     const QString& message,
                     const QDateTime& time) {
    // 7 is the length of "wispen."; other categories are dropped before any formatting or locking.
    if (category == nullptr || qstrncmp(category, "wispen.", 7) != 0) {
        return;
    }
    // Formatting happens before the lock is taken, which keeps the critical section to the deque
    // operations.
    QString line = formatLine(levelName(type), QString::fromLatin1(category), message, time);
    const QMutexLocker lock(&m_mutex);
    m_lines.push_back(std::move(line));
    while (int(m_lines.size()) > m_capacity) {
        m_lines.pop_front();
    }
}

QStringList LogRing::lines(int count) const {
    const QMutexLocker lock(&m_mutex);
    // A negative count gives 0 and a count above the stored size gives all of them, e.g. 3 stored
    // lines and count 500 take 3.
    const auto take = std::min<std::size_t>(std::max(0, count), m_lines.size());
    QStringList result;
    result.reserve(qsizetype(take));
    std::for_each(m_lines.end() - std::ptrdiff_t(take), m_lines.end(), [&](const QString& line) {
        result.append(line);
    });
    return result;
}

void LogRing::clear() {
    const QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

} // namespace wispen
