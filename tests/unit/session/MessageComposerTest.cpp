#include "session/MessageComposer.h"

#include <gtest/gtest.h>

using namespace wispen;

TEST(MessageComposer, HeaderFormsFollowTheCapturedContext) {
    const QString url = QStringLiteral("https://example.com/a?q=\"x\"");
    const QString shot = QStringLiteral("/9j/4AAQ");
    const struct {
        const char* name;
        MessageContext context;
        QString expected;
    } rows[] = {
        {"nothing", {}, QStringLiteral("[[TRANSCRIPT]]\nhello")},
        {"url only",
         {url, std::nullopt, true},
         QStringLiteral("[[TRANSCRIPT url=\"https://example.com/a?q=\"x\"\"]]\nhello")},
        {"active window",
         {url, shot, true},
         QStringLiteral("[[TRANSCRIPT url=\"https://example.com/a?q=\"x\"\" "
                        "screenshot=activeWindow]]\nhello")},
        {"full screen without url",
         {std::nullopt, shot, false},
         QStringLiteral("[[TRANSCRIPT screenshot=fullScreen activeWindowBorder=blue]]\nhello")},
        {"window flag without screenshot",
         {std::nullopt, std::nullopt, false},
         QStringLiteral("[[TRANSCRIPT]]\nhello")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(buildMessage(QStringLiteral("hello"), row.context), row.expected);
    }
}

TEST(MessageComposer, TheTranscriptGoesUnchanged) {
    EXPECT_EQ(buildMessage(QStringLiteral("  two\nlines "), {}),
              QStringLiteral("[[TRANSCRIPT]]\n  two\nlines "));
}

TEST(MessageComposer, EchoCarriesTheWordsAndThePage) {
    EXPECT_EQ(echoMessage(QStringLiteral("hello"), std::nullopt), QStringLiteral("hello"));
    EXPECT_EQ(echoMessage(QStringLiteral("hello"), QStringLiteral("https://example.com")),
              QStringLiteral("hello\nhttps://example.com"));
}

TEST(MessageComposer, StrippingTheHeaderLeavesTheSpokenWords) {
    const struct {
        QString input;
        QString expected;
    } rows[] = {
        {QStringLiteral("[[TRANSCRIPT url=\"x\"]]\nhello"), QStringLiteral("hello")},
        {QStringLiteral("[[TRANSCRIPT]]hello"), QStringLiteral("hello")},
        {QStringLiteral("[[TRANSCRIPT]]\n\nhello"), QStringLiteral("\nhello")},
        {QStringLiteral("[[TRANSCRIPT]]"), QStringLiteral("[[TRANSCRIPT]]")},
        {QStringLiteral("[[TRANSCRIPT]]\n  "), QStringLiteral("[[TRANSCRIPT]]\n  ")},
        {QStringLiteral("[[TRANSCRIPT no end"), QStringLiteral("[[TRANSCRIPT no end")},
        {QStringLiteral("typed by hand"), QStringLiteral("typed by hand")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        EXPECT_EQ(stripTranscriptHeader(row.input), row.expected);
    }
}
