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
