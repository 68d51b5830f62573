#include "session/Routing.h"

#include <gtest/gtest.h>

using namespace wispen;

TEST(Routing, CancelPhrasesIgnoreCasePunctuationAndSpace) {
    const struct {
        QString text;
        bool cancels;
    } rows[] = {
        {QStringLiteral("Cancel."), true},
        {QStringLiteral("forget it"), true},
        {QStringLiteral("Never mind!"), true},
        {QStringLiteral(" STOP! \n"), true},
        {QStringLiteral("Nevermind"), true},
        {QStringLiteral("abort"), true},
        {QStringLiteral("cancel the meeting"), false},
        {QStringLiteral("don't stop"), false},
        {QStringLiteral("nevér mind"), false},
        {QStringLiteral("stop stop"), false},
        {QString(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        EXPECT_EQ(isCancelPhrase(row.text), row.cancels);
    }
}

TEST(Routing, TheLongestTriggerPrefixChoosesTheAgent) {
    const auto agent = [](QStringList triggers) {
        AgentProfile profile;
        profile.trigger = std::move(triggers);
        return profile;
    };
    const AgentMap agents{
        {QStringLiteral("ops"), agent({QStringLiteral("hey ops"), QStringLiteral("ops")})},
        {QStringLiteral("team"), agent({QStringLiteral("Ops Team")})},
        {QStringLiteral("emoji"), agent({QStringLiteral("\U0001F44B\U0001F3FD bot")})},
        {QStringLiteral("blank"), agent({QString()})},
    };
    const struct {
        QString transcript;
        ResolvedAgent expected;
    } rows[] = {
        {QStringLiteral("Hey ops, restart the build"), {"ops", "restart the build"}},
        {QStringLiteral("ops team deploy"), {"team", "deploy"}},
        {QStringLiteral("Opsware is down"), {"ops", "ware is down"}},
        {QStringLiteral("\U0001F44B\U0001F3FD bot,  hi"), {"emoji", "hi"}},
        {QStringLiteral("nothing matches"), {"default", "nothing matches"}},
        {QStringLiteral(" ops leading space"), {"default", " ops leading space"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.transcript.toStdString());
        EXPECT_EQ(resolveAgent(row.transcript, agents), row.expected);
    }
}
