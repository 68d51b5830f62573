#include "session/ConversationTurn.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;

namespace {

const Clock::TimePoint kNow{std::chrono::milliseconds(1'700'000'000'000)};

ConversationTurn turn(const QString& text, Clock::TimePoint at) {
    return {QUuid::createUuid(), at, text, QStringLiteral("reply to ") + text, std::nullopt};
}

QStringList texts(const ConversationHistory& history) {
    QStringList result;
    for (const auto& t : history) {
        result << t.userText;
    }
    return result;
}

} // namespace

TEST(ConversationTurn, TwentyOneTurnsKeepTheNewestTwenty) {
    ConversationHistory history;
    for (int i = 1; i <= 21; ++i) {
        conversation::append(history, turn(QString::number(i), kNow + std::chrono::seconds(i)));
    }
    ASSERT_EQ(history.size(), 20);
    EXPECT_EQ(history.first().userText, QStringLiteral("2"));
    EXPECT_EQ(history.last().userText, QStringLiteral("21"));
}

TEST(ConversationTurn, PruneDropsTurnsOlderThanFifteenMinutes) {
    ConversationHistory history{turn(QStringLiteral("old"), kNow - 16min),
                                turn(QStringLiteral("edge"), kNow - 15min),
                                turn(QStringLiteral("new"), kNow - 1min)};
    conversation::prune(history, kNow);
    EXPECT_EQ(texts(history), (QStringList{QStringLiteral("edge"), QStringLiteral("new")}));
}

TEST(ConversationTurn, FetchedTurnsMergeWithWhatIsHeldLocally) {
    const ConversationHistory fetched{turn(QStringLiteral("f1"), kNow - 3min),
                                      turn(QStringLiteral("f2"), kNow - 2min),
                                      turn(QStringLiteral("f3"), kNow)};
    {
        SCOPED_TRACE("empty at the start: fetched go in front of a turn archived meanwhile");
        ConversationHistory history{turn(QStringLiteral("local"), kNow + 1min)};
        conversation::mergeFetched(history, fetched, true);
        EXPECT_EQ(texts(history),
                  (QStringList{QStringLiteral("f1"),
                               QStringLiteral("f2"),
                               QStringLiteral("f3"),
                               QStringLiteral("local")}));
    }
    {
        SCOPED_TRACE("not empty: only turns newer than the newest local one");
        ConversationHistory history{turn(QStringLiteral("local"), kNow - 150s)};
        conversation::mergeFetched(history, fetched, false);
        EXPECT_EQ(
            texts(history),
            (QStringList{QStringLiteral("local"), QStringLiteral("f2"), QStringLiteral("f3")}));
    }
    {
        SCOPED_TRACE("not empty at the start but emptied meanwhile: nothing is added");
        ConversationHistory history;
        conversation::mergeFetched(history, fetched, false);
        EXPECT_TRUE(history.isEmpty());
    }
    {
        SCOPED_TRACE("thirty fetched turns: the last twenty stay");
        ConversationHistory many;
        for (int i = 0; i < 30; ++i) {
            many << turn(QString::number(i), kNow + std::chrono::seconds(i));
        }
        ConversationHistory history;
        conversation::mergeFetched(history, many, true);
        ASSERT_EQ(history.size(), 20);
        EXPECT_EQ(history.first().userText, QStringLiteral("10"));
    }
}
