#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace wispen {

// Wispen's lines in the systemd journal: what earlier runs logged when their standard error was
// the journal (a user service, a desktop that starts programs under systemd). Blocking: call it
// off the main thread.
namespace JournalLog {

// How many journal entries are looked at, at most, to find the lines asked for.
inline constexpr int kMaxEntriesExamined = 20'000;

// Up to `count` of the newest lines this user's Wispen wrote to the journal (SYSLOG_IDENTIFIER
// "wispen", Wispen's own categories), oldest first, formatted as LogRing formats them. Lines of
// process `excludePid` are skipped (this process: its lines are in the LogRing already). With
// `files` empty the local journals this user can read are used, else those journal files.
// Empty when there is no journal.
QStringList recentLines(int count, std::optional<pid_t> excludePid, const QStringList& files = {});

} // namespace JournalLog

} // namespace wispen
