#include "session/ChatHistory.h"

#include <gtest/gtest.h>

using namespace wispen;

namespace {

const Clock::TimePoint kNow{std::chrono::milliseconds(1'700'000'000'000)};

JsonMap message(const QString& role, JsonValue content, JsonValue timestamp = {}) {
    JsonMap map{{QStringLiteral("role"), role}, {QStringLiteral("content"), std::move(content)}};
    if (!timestamp.isNull()) {
        map.insert(QStringLiteral("timestamp"), timestamp);
    }
    return map;
}

JsonMap block(const QString& type, const QString& text) {
    return {{QStringLiteral("type"), type}, {QStringLiteral("text"), text}};
}

struct Pair {
    QString user;
    QString response;
    bool operator==(const Pair&) const = default;
};

QList<Pair> pairs(const ConversationHistory& turns) {
    QList<Pair> result;
    for (const auto& turn : turns) {
        result << Pair{turn.userText, turn.responseText};
    }
    return result;
}

std::optional<JsonMap> payload(const JsonList& messages) {
    return JsonMap{{QStringLiteral("messages"), messages}};
}

} // namespace

TEST(ChatHistory, PairsUserMessagesWithTheirReplies) {
    const JsonMap toolCall{{QStringLiteral("type"), QStringLiteral("toolCall")},
                           {QStringLiteral("name"), QStringLiteral("read")}};
    const struct {
        const char* name;
        JsonList messages;
        QList<Pair> expected;
    } rows[] = {
        {"a user without reply, then a pair",
         {message("user", "a"), message("user", "b"), message("assistant", "c")},
         {{"a", ""}, {"b", "c"}}},
        {"header taken off, lone header kept",
         {message("user", "[[TRANSCRIPT url=\"x\"]]\nhello"), message("user", "[[TRANSCRIPT]]")},
         {{"hello", ""}, {"[[TRANSCRIPT]]", ""}}},
        {"tool calls and tool results do not end a turn",
         {message("user", "check the file"),
          message("assistant", JsonList{toolCall}),
          message("toolResult", JsonList{block("text", "file contents")}),
          message("assistant", JsonList{block("text", "It says hi.")})},
         {{"check the file", "It says hi."}}},
        {"the last assistant text before the next user wins",
         {message("user", "q"),
          message("assistant", JsonList{block("text", "thinking aloud")}),
          message("assistant", JsonList{block("text", "final")}),
          message("user", "next")},
         {{"q", "final"}, {"next", ""}}},
        {"assistant before any user is ignored",
         {message("assistant", "stray"), message("user", "u"), message("assistant", "r")},
         {{"u", "r"}}},
        {"malformed entries are skipped",
         {JsonValue(QStringLiteral("not a map")),
          JsonMap{{QStringLiteral("content"), QStringLiteral("no role")}},
          JsonMap{{QStringLiteral("role"), 7}},
          message("system", "s"),
          message("user", JsonValue(42)),
          message("assistant", "r")},
         {{"", "r"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pairs(parseChatHistory(payload(row.messages), kNow)), row.expected);
    }
}

TEST(ChatHistory, TimestampsAreMillisecondsOrNow) {
    const auto turns = parseChatHistory(payload({message("user", "int", qint64(1'600'000'000'123)),
                                                 message("user", "double", 1'600'000'000'500.0),
                                                 message("user", "text", QStringLiteral("x")),
                                                 message("user", "missing"),
                                                 // Past what the clock holds (found by a fuzzer).
                                                 message("user", "far", qint64(17000000002001)),
                                                 message("user", "far", 1e15),
                                                 message("user", "before 1970", -5.0)}),
                                        kNow);
    ASSERT_EQ(turns.size(), 7);
    EXPECT_EQ(turns[0].timestamp, Clock::TimePoint(std::chrono::milliseconds(1'600'000'000'123)));
    EXPECT_EQ(turns[1].timestamp, Clock::TimePoint(std::chrono::milliseconds(1'600'000'000'500)));
    EXPECT_EQ(turns[2].timestamp, kNow);
    for (int i = 3; i < 7; ++i) {
        EXPECT_EQ(turns[i].timestamp, kNow) << i;
    }
    EXPECT_NE(turns[0].id, turns[1].id);
    EXPECT_FALSE(turns[0].screenshotBase64.has_value());
}

TEST(ChatHistory, NoPayloadOrNoMessageListGivesNothing) {
    EXPECT_TRUE(parseChatHistory(std::nullopt, kNow).isEmpty());
    EXPECT_TRUE(parseChatHistory(JsonMap{}, kNow).isEmpty());
    EXPECT_TRUE(parseChatHistory(JsonMap{{QStringLiteral("messages"), QStringLiteral("x")}}, kNow)
                    .isEmpty());
}

TEST(ChatHistory, ExtractTextReadsStringsAndTextBlocks) {
    const struct {
        const char* name;
        JsonValue content;
        QString expected;
    } rows[] = {
        {"string", QStringLiteral("plain"), QStringLiteral("plain")},
        {"text, image, text",
         JsonList{block("text", "x"),
                  JsonMap{{QStringLiteral("type"), QStringLiteral("image")}},
                  block("text", "y")},
         QStringLiteral("x\ny")},
        {"untyped block with text counts",
         JsonList{JsonMap{{QStringLiteral("text"), QStringLiteral("bare")}}},
         QStringLiteral("bare")},
        {"a non-map element spoils the list",
         JsonList{block("text", "x"), JsonValue(QStringLiteral("y"))},
         QString()},
        {"number", JsonValue(3), QString()},
        {"missing", JsonValue(), QString()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extractText(JsonMap{{QStringLiteral("content"), row.content}}), row.expected);
    }
}
