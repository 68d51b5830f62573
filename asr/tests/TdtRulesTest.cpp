// The greedy TDT rules on crafted joint outputs: what NeMo's label-looping search does with
// blanks, durations, zero-duration loops and the per-frame symbol cap.

#include "Engine.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace parakeet {
namespace {

// Vocabulary of 3 tokens + blank (id 3); durations [0, 1, 2, 3, 4].
constexpr int kBlank = 3;
const int kDurations[] = {0, 1, 2, 3, 4};

// One joint decision: the winning output (token or blank) and the winning duration index.
struct Decision {
    int token;
    int durationIndex;
};

struct Emitted {
    int token, frame, duration;
    bool operator==(const Emitted&) const = default;
};

std::vector<float> logitsFor(Decision d) {
    std::vector<float> l(kBlank + 1 + 5, 0.0f);
    l[static_cast<std::size_t>(d.token)] = 1.0f;
    l[static_cast<std::size_t>(kBlank + 1 + d.durationIndex)] = 1.0f;
    return l;
}

struct Search {
    std::vector<Emitted> tokens;
    std::vector<int> visited; // frame of every joint evaluation
    int stoppedAt = 0;
};

// Decisions are consumed in order, one per joint evaluation.
Search run(const std::vector<Decision>& script, int begin, int end, int maxSymbols = 10) {
    Search r;
    std::size_t next = 0;
    std::vector<float> current;
    const detail::TdtRules rules{kBlank, kDurations, 5, maxSymbols};
    r.stoppedAt = detail::greedyTdt(
        rules,
        begin,
        end,
        [&](int t) -> const float* {
            r.visited.push_back(t);
            current = logitsFor(next < script.size() ? script[next] : Decision{kBlank, 1});
            ++next;
            return current.data();
        },
        [&](int token, int t, int duration) {
            r.tokens.push_back({token, t, duration});
        },
        [] { return false; });
    return r;
}

TEST(TdtRules, BlanksAndTokensFollowThePredictedDurations) {
    const struct {
        const char* name;
        std::vector<Decision> script;
        int end;
        std::vector<Emitted> tokens;
        std::vector<int> visited;
        int stoppedAt;
    } cases[] = {
        {"blank skips its duration", {{kBlank, 3}, {kBlank, 1}}, 5, {}, {0, 3, 4}, 5},
        {"blank with duration 0 still moves one frame",
         {{kBlank, 0}, {kBlank, 0}, {kBlank, 0}},
         3,
         {},
         {0, 1, 2},
         3},
        {"token with duration 0 stays on the frame",
         {{1, 0}, {2, 0}, {kBlank, 1}},
         2,
         {{1, 0, 0}, {2, 0, 0}},
         {0, 0, 0, 1},
         2},
        {"token duration moves on", {{0, 2}, {1, 4}}, 6, {{0, 0, 2}, {1, 2, 4}}, {0, 2}, 6},
        {"token past the end stops the search", {{kBlank, 1}, {2, 4}}, 3, {{2, 1, 4}}, {0, 1}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Search r = run(c.script, 0, c.end);
        EXPECT_EQ(r.tokens, c.tokens);
        EXPECT_EQ(r.visited, c.visited);
        EXPECT_EQ(r.stoppedAt, c.stoppedAt);
    }
}

TEST(TdtRules, ArgmaxTiesPickTheLowestTokenAndDuration) {
    std::vector<float> logits(kBlank + 1 + 5, 0.5f); // all equal: token 0, duration index 0
    const detail::TdtRules rules{kBlank, kDurations, 5, 10};
    std::vector<Emitted> tokens;
    int calls = 0;
    detail::greedyTdt(
        rules,
        0,
        1,
        [&](int) -> const float* {
            ++calls;
            return logits.data();
        },
        [&](int token, int t, int duration) {
            tokens.push_back({token, t, duration});
        },
        [] { return false; });
    // Token 0 with duration 0, ten times, then the cap moves to frame 1 = end.
    ASSERT_EQ(tokens.size(), 10u);
    EXPECT_EQ(tokens.front(), (Emitted{0, 0, 0}));
    EXPECT_EQ(calls, 10);
}

TEST(TdtRules, SymbolCapForcesTheNextFrame) {
    // Token 1 with duration 0 forever: the cap (10 by default) moves on after the 10th.
    std::vector<Decision> zeros(40, Decision{1, 0});
    const Search r = run(zeros, 0, 2);
    ASSERT_EQ(r.tokens.size(), 20u);
    EXPECT_EQ(r.tokens[9].frame, 0);
    EXPECT_EQ(r.tokens[10].frame, 1);
    EXPECT_EQ(r.stoppedAt, 2);

    const Search capped = run(zeros, 0, 1, 3);
    EXPECT_EQ(capped.tokens.size(), 3u);

    // The cap counts tokens on one frame; a 10th token with a duration moves by that duration only.
    std::vector<Decision> script(9, Decision{2, 0});
    script.push_back({2, 2});
    script.push_back({kBlank, 1});
    const Search r2 = run(script, 0, 4);
    ASSERT_EQ(r2.tokens.size(), 10u);
    ASSERT_GT(r2.visited.size(), 10u);
    EXPECT_EQ(r2.visited[10], 2); // not 3: the cap only applies to zero durations
}

TEST(TdtRules, SearchResumesWhereTheLastChunkLeftOff) {
    // A chunk [0, 3) ending with a long blank skip: the search stops past the end and the
    // overshoot is carried into the next chunk.
    const Search first = run({{kBlank, 1}, {kBlank, 4}}, 0, 3);
    EXPECT_EQ(first.stoppedAt, 5);
    const int carry = first.stoppedAt - 3;
    const Search second = run({{0, 1}}, 3 + carry, 8);
    ASSERT_FALSE(second.tokens.empty());
    EXPECT_EQ(second.tokens[0].frame, 5);
}

TEST(TdtRules, ArgmaxIsTheFirstLargestValueWhereverItSits) {
    // The vocabulary's width (8193) and a few around the 16-lane step, the largest value (or a
    // tie of it) placed in the lanes, at their boundaries and in the tail after the last step.
    struct Case {
        int n;
        std::vector<int> at; // where the largest value goes; the first of them must win
    };
    const std::vector<Case> cases = {
        {1, {0}},
        {15, {14}},
        {16, {15}},
        {17, {16}},
        {33, {31, 32}},
        {40, {3, 19}},
        {8193, {8192}},
        {8193, {4096, 17, 8000}},
        {8193, {0, 8192}},
        {64, {47, 63}},
        {50, {49, 48, 2}},
    };
    for (const Case& c : cases) {
        std::vector<float> x(static_cast<std::size_t>(c.n));
        for (int k = 0; k < c.n; ++k) {
            x[static_cast<std::size_t>(k)] = -1.0f - static_cast<float>((k * 37) % 101) / 7.0f;
        }
        for (int k : c.at) {
            x[static_cast<std::size_t>(k)] = 2.5f;
        }
        int expected = c.at[0];
        for (int k : c.at) {
            expected = std::min(expected, k);
        }
        EXPECT_EQ(detail::firstArgmax(x.data(), c.n), expected) << "n = " << c.n;
    }
    // Negative zero and zero compare equal: the first of them wins, as with a strict scan.
    const std::vector<float> zeros = {-1.0f, -0.0f, 0.0f, -2.0f};
    EXPECT_EQ(detail::firstArgmax(zeros.data(), 4), 1);
}

} // namespace
} // namespace parakeet
