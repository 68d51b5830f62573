#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <deque>

namespace wispen {

// The most recent log lines of Wispen's own categories ("wispen.*"), kept in memory for bug
// reports. Bounded in lines and in line length; the oldest line goes first. Safe to feed from
// any thread (log lines come from workers too).
class LogRing {
public:
    static constexpr int kDefaultCapacity = 500;
    static constexpr int kMaxLineLength = 2000;

    explicit LogRing(int capacity = kDefaultCapacity);
    Q_DISABLE_COPY_MOVE(LogRing)

    // "debug", "info", "warning", "error", "fatal": the level as log lines name it.
    static const char* levelName(QtMsgType type);

    // "2026-01-02T10:00:00.000 wispen.gateway warning: text": one line (line breaks written as
    // "\n"), the message cut at kMaxLineLength.
    static QString formatLine(const char* level,
                              const QString& category,
                              const QString& message,
                              const QDateTime& time);

    // The ring of this process, fed by the application's log handler. Never destroyed, so that
    // lines logged while the process exits are safe.
    static LogRing& process();

    // Keeps the line when `category` is one of Wispen's own; others are ignored.
    void append(QtMsgType type,
                const char* category,
                const QString& message,
                const QDateTime& time = QDateTime::currentDateTime());

    // Up to `count` of the newest lines, oldest first:
    // "2026-01-02T10:00:00.000 wispen.gateway warning: text".
    QStringList lines(int count = kDefaultCapacity) const;
    void clear();

private:
    mutable QMutex m_mutex;
    std::deque<QString> m_lines;
    int m_capacity;
};

} // namespace wispen
