#pragma once

#include "async/Clock.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace wispen {

// One archived exchange: what the user said and what the agent answered.
struct ConversationTurn {
    QUuid id;
    Clock::TimePoint timestamp;
    QString userText;     // the transcript as sent, without the header
    QString responseText; // empty when there was no reply
    std::optional<QString> screenshotBase64;

    bool operator==(const ConversationTurn&) const = default;
};

using ConversationHistory = QList<ConversationTurn>;

namespace conversation {

inline constexpr qsizetype kMaxTurns = 20;
inline constexpr Clock::Duration kMaxAge = std::chrono::seconds(900);

// Appends `turn` and drops the oldest turns beyond the limit.
void append(ConversationHistory& history, ConversationTurn turn);

// Drops every turn older than kMaxAge at `now`; the others keep their order.
void prune(ConversationHistory& history, Clock::TimePoint now);

// Merges turns fetched from the gateway into `history`. When the fetch began with an empty
// history the fetched turns go in front of whatever arrived meanwhile; otherwise only turns newer
// than the newest local one are added. Keeps the newest kMaxTurns.
void mergeFetched(ConversationHistory& history,
                  const ConversationHistory& fetched,
                  bool historyWasEmpty);

} // namespace conversation

} // namespace wispen
