#include "voice/TranscriptMerger.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>
#include <vector>

using namespace wispen;

namespace {

struct Hypothesis {
    QString text;
    bool isFinal = false;
};

struct Case {
    const char* name;
    std::vector<Hypothesis> hypotheses;
    // The update published for the last hypothesis.
    TranscriptUpdate lastUpdate;
    QString confirmedText;
    QString currentSegmentText;
};

} // namespace

TEST(TranscriptMerger, AppliesHypothesesInOrder) {
    const std::vector<Case> cases{
        {"a growing hypothesis commits nothing",
         {{"hello"}, {"hello world"}},
         {"hello world", false, ""},
         "",
         "hello world"},
        {"a hypothesis with a different start commits the previous segment",
         {{"hello world"}, {"good morning"}},
         {"good morning", false, "hello world"},
         "hello world",
         "good morning"},
        {"a short hypothesis never commits", {{"hi"}, {"ok"}}, {"ok", false, ""}, "", "ok"},
        {"three characters are enough to compare",
         {{"abc"}, {"xyz"}},
         {"xyz", false, "abc"},
         "abc",
         "xyz"},
        {"only the first five characters are compared",
         {{"hello world"}, {"hello there"}},
         {"hello there", false, ""},
         "",
         "hello there"},
        {"the start of the shorter one is compared",
         {{"go forward"}, {"go"}},
         {"go", false, ""},
         "",
         "go"},
        {"an empty hypothesis commits nothing", {{"hello world"}, {""}}, {"", false, ""}, "", ""},
        {"the confirmed prefix is dropped from the tail and spaces trimmed",
         {{"hello world", true}, {"hello world how are"}},
         {"how are", false, "hello world"},
         "hello world",
         "hello world how are"},
        {"tabs are trimmed, line breaks are kept",
         {{"a b", true}, {"a b\t c\n"}},
         {"c\n", false, "a b"},
         "a b",
         "a b\t c\n"},
        {"a tail without the confirmed prefix is shown whole",
         {{"hello world", true}, {"how are"}},
         {"how are", false, "hello world"},
         "hello world",
         "how are"},
        {"a final extending the confirmed text replaces it",
         {{"hello world", true}, {"hello world how are you", true}},
         {"", true, "hello world how are you"},
         "hello world how are you",
         ""},
        {"a final of a new segment is joined with one space",
         {{"hello world", true}, {"how are you", true}},
         {"", true, "hello world how are you"},
         "hello world how are you",
         ""},
        {"a final ends the open segment",
         {{"go forward"}, {"go forward ten meters", true}},
         {"", true, "go forward ten meters"},
         "go forward ten meters",
         ""},
        {"a segment abandoned before its final is kept",
         {{"hello world"}, {"good morning"}, {"good morning all", true}},
         {"", true, "hello world good morning all"},
         "hello world good morning all",
         ""},
        {"a final without words leaves the confirmed text as it is",
         {{"hello world", true}, {"uh"}, {"", true}},
         {"", true, "hello world"},
         "hello world",
         ""},
        {"characters are compared as the user sees them",
         // "cafe" + combining acute: "café" does not start with "cafe".
         {{QStringLiteral("cafe"), true}, {QStringLiteral("cafe\u0301 noir")}},
         {QStringLiteral("cafe\u0301 noir"), false, "cafe"},
         "cafe",
         QStringLiteral("cafe\u0301 noir")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptMerger merger;
        TranscriptUpdate last;
        for (const auto& h : c.hypotheses) {
            last = merger.apply(h.text, h.isFinal);
        }
        EXPECT_EQ(last.text, c.lastUpdate.text);
        EXPECT_EQ(last.isConfirmed, c.lastUpdate.isConfirmed);
        EXPECT_EQ(last.confirmedSoFar, c.lastUpdate.confirmedSoFar);
        EXPECT_EQ(merger.confirmedText(), c.confirmedText);
        EXPECT_EQ(merger.currentSegmentText(), c.currentSegmentText);
    }
}

TEST(TranscriptMerger, ResultMergesConfirmedTextAndOpenSegment) {
    struct ResultCase {
        const char* name;
        std::vector<Hypothesis> hypotheses;
        QString result;
    };
    const std::vector<ResultCase> cases{
        {"nothing heard", {}, ""},
        {"only a final", {{"a b", true}}, "a b"},
        {"only an open segment", {{"a b"}}, "a b"},
        {"the open segment extends the confirmed text", {{"a b", true}, {"a b c"}}, "a b c"},
        {"the open segment follows the confirmed text", {{"a b", true}, {"c d"}}, "a b c d"},
        {"a committed segment and the open one",
         {{"hello world"}, {"good morning"}},
         "hello world good morning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptMerger merger;
        for (const auto& h : c.hypotheses) {
            merger.apply(h.text, h.isFinal);
        }
        EXPECT_EQ(merger.result(), c.result);
    }
}

TEST(TranscriptMerger, KeepsSegmentsAsSaidForARecognizerThatEndsEachWithAFinal) {
    struct SegmentCase {
        const char* name;
        std::vector<Hypothesis> hypotheses;
        TranscriptUpdate lastUpdate;
        QString result;
    };
    const std::vector<SegmentCase> cases{
        {"a revised start is the same segment",
         {{"goes"}, {"go so"}, {"go somewhere"}},
         {"go somewhere", false, ""},
         "go somewhere"},
        {"a segment repeating the confirmed words is kept",
         {{"go forward", true}, {"go forward"}},
         {"go forward", false, "go forward"},
         "go forward go forward"},
        {"finals are joined even when one starts with the confirmed text",
         {{"yes", true}, {"yes please", true}},
         {"", true, "yes yes please"},
         "yes yes please"},
        {"an open segment follows the confirmed text",
         {{"a b", true}, {"a b c"}},
         {"a b c", false, "a b"},
         "a b a b c"},
        {"a final without words confirms nothing",
         {{"hello", true}, {"uh"}, {"", true}},
         {"", true, "hello"},
         "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptMerger merger(TranscriptMerger::Segments::EndWithFinal);
        TranscriptUpdate last;
        for (const auto& h : c.hypotheses) {
            last = merger.apply(h.text, h.isFinal);
        }
        EXPECT_EQ(last, c.lastUpdate);
        EXPECT_EQ(merger.result(), c.result);
    }
}

TEST(TranscriptMerger, CountsUserPerceivedCharacters) {
    EXPECT_EQ(TranscriptMerger::characterCount(QStringLiteral("e\u0301te\u0301")), 3);
    EXPECT_EQ(TranscriptMerger::characterCount(QStringLiteral("👍🏽ok")), 3);
    EXPECT_EQ(TranscriptMerger::leftCharacters(QStringLiteral("👍🏽okay"), 2),
              QStringLiteral("👍🏽o"));
    // Two-character hypotheses made of multi-unit characters still count as short.
    TranscriptMerger merger;
    merger.apply(QStringLiteral("👍🏽👍🏽"), false);
    merger.apply(QStringLiteral("ok"), false);
    EXPECT_EQ(merger.confirmedText(), QString());
}
