#include "session/ConversationTurn.h"

namespace wispen::conversation {

namespace {
void keepNewest(ConversationHistory& history) {
    if (history.size() > kMaxTurns) {
        history.remove(0, history.size() - kMaxTurns);
    }
}
} // namespace

void append(ConversationHistory& history, ConversationTurn turn) {
    history.append(std::move(turn));
    keepNewest(history);
}

void prune(ConversationHistory& history, Clock::TimePoint now) {
    const Clock::TimePoint cutoff = now - kMaxAge;
    history.removeIf([cutoff](const ConversationTurn& turn) { return turn.timestamp < cutoff; });
}

void mergeFetched(ConversationHistory& history,
                  const ConversationHistory& fetched,
                  bool historyWasEmpty) {
    if (historyWasEmpty) {
        ConversationHistory merged = fetched.mid(qMax<qsizetype>(0, fetched.size() - kMaxTurns));
        merged += history;
        history = std::move(merged);
    } else if (!history.isEmpty()) {
        const Clock::TimePoint newest = history.last().timestamp;
        for (const auto& turn : fetched) {
            if (turn.timestamp > newest) {
                history.append(turn);
            }
        }
    }
    keepNewest(history);
}

} // namespace wispen::conversation
