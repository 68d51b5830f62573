#include "session/ToolStep.h"

#include <gtest/gtest.h>

using namespace wispen;

namespace {
using Args = QMap<QString, QString>;
QString repeated(const QString& piece, int times) {
    return piece.repeated(times);
}
} // namespace

TEST(ToolStep, FormatsEachKnownToolAndFallsBackToTheName) {
    const QString sixty = repeated(QStringLiteral("x"), 60);
    const QString fiftyName = repeated(QStringLiteral("T"), 50);
    const struct {
        const char* name;
        QString tool;
        Args args;
        ToolCallText expected;
    } rows[] = {
        {"bash first line",
         QStringLiteral("bash"),
         {{QStringLiteral("command"), QStringLiteral("git status\ngit diff")}},
         {QStringLiteral("$"), QStringLiteral("git status")}},
        {"bash long command",
         QStringLiteral("Bash"),
         {{QStringLiteral("command"), sixty}},
         {QStringLiteral("$"), repeated(QStringLiteral("x"), 47) + QStringLiteral("...")}},
        {"bash without command",
         QStringLiteral("bash"),
         {},
         {QStringLiteral("Running command"), {}}},
        {"read",
         QStringLiteral("read"),
         {{QStringLiteral("file_path"), QStringLiteral("/a/b/c/d.txt")}},
         {QStringLiteral("Read"), QStringLiteral("c/d.txt")}},
        {"write short path",
         QStringLiteral("Write"),
         {{QStringLiteral("file_path"), QStringLiteral("/etc/hosts")}},
         {QStringLiteral("Write"), QStringLiteral("/etc/hosts")}},
        {"edit without path", QStringLiteral("edit"), {}, {QStringLiteral("Edit"), {}}},
        {"grep",
         QStringLiteral("grep"),
         {{QStringLiteral("pattern"), QStringLiteral("TODO")}},
         {QStringLiteral("Grep"), QStringLiteral("TODO")}},
        {"glob", QStringLiteral("glob"), {}, {QStringLiteral("Glob"), {}}},
        {"web search",
         QStringLiteral("WebSearch"),
         {{QStringLiteral("query"), QStringLiteral("qt coroutines")}},
         {QStringLiteral("Search"), QStringLiteral("qt coroutines")}},
        {"web_search", QStringLiteral("web_search"), {}, {QStringLiteral("Search"), {}}},
        {"fetch one path element",
         QStringLiteral("WebFetch"),
         {{QStringLiteral("url"), QStringLiteral("https://example.com/x")}},
         {QStringLiteral("Fetch"), QStringLiteral("example.com/x")}},
        {"fetch two path elements",
         QStringLiteral("web_fetch"),
         {{QStringLiteral("url"), QStringLiteral("https://example.com/docs/page")}},
         {QStringLiteral("Fetch"), QStringLiteral("docs/page")}},
        {"unknown keeps its case, 40 characters",
         fiftyName,
         {{QStringLiteral("command"), QStringLiteral("ignored")}},
         {repeated(QStringLiteral("T"), 40), {}}},
        {"unknown short",
         QStringLiteral("memory_search"),
         {},
         {QStringLiteral("memory_search"), {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatToolCall(row.tool, row.args), row.expected);
    }
}

TEST(ToolStep, ShortPathKeepsTheLastTwoPieces) {
    const struct {
        QString input;
        QString expected;
    } rows[] = {
        {QStringLiteral("/Users/me/project/docs/notes.txt"), QStringLiteral("docs/notes.txt")},
        {QStringLiteral("/etc/hosts"), QStringLiteral("/etc/hosts")},
        {QStringLiteral("notes.txt"), QStringLiteral("notes.txt")},
        {QStringLiteral("a//b///c/"), QStringLiteral("b/c")},
        {QString(), QString()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        EXPECT_EQ(shortPath(row.input), row.expected);
    }
}

TEST(ToolStep, ShortenOneLineCountsUserPerceivedCharacters) {
    // A family emoji is several code points joined into one character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString accented = QStringLiteral("e\u0301");
    const struct {
        const char* name;
        QString input;
        QString expected;
    } rows[] = {
        {"empty lines skipped", QStringLiteral("\n\n  ls -la\npwd"), QStringLiteral("  ls -la")},
        {"only line breaks", QStringLiteral("\n\n"), QStringLiteral("\n\n")},
        {"exactly fifty stays",
         repeated(QStringLiteral("a"), 50),
         repeated(QStringLiteral("a"), 50)},
        {"fifty-one is cut",
         repeated(QStringLiteral("a"), 51),
         repeated(QStringLiteral("a"), 47) + QStringLiteral("...")},
        {"fifty emoji stay whole", repeated(family, 50), repeated(family, 50)},
        {"combining accents are not split",
         repeated(accented, 60),
         repeated(accented, 47) + QStringLiteral("...")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shortenOneLine(row.input), row.expected);
    }
}
