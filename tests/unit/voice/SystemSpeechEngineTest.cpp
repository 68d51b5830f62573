#include "voice/SystemSpeechEngine.h"

#include "Await.h"
#include "ManualClock.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace wispen;
using namespace std::chrono_literals;
using wispen::test::awaitFor;
using wispen::test::ManualClock;
using wispen::test::spinUntil;

namespace {

// A recogniser whose hypotheses the test scripts. Deliveries happen on the main thread, as the
// real one's do.
class ScriptedRecognizer final : public SpeechRecognizer {
public:
    struct State {
        std::mutex mutex;
        std::vector<PcmBuffer> appended;
        bool started = false;
        bool ended = false;
        bool cancelled = false;
        bool drainOnEnd = true;
        bool endsEverySegmentWithFinal = false;
        std::optional<Error> startError;
        Handlers handlers;
    };

    explicit ScriptedRecognizer(std::shared_ptr<State> state)
        : m_state(std::move(state)) {}

    Result<bool> start(Handlers handlers) override {
        if (m_state->startError) {
            return *m_state->startError;
        }
        m_state->started = true;
        m_state->handlers = std::move(handlers);
        return true;
    }
    void append(const PcmBuffer& buffer) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->started && !m_state->ended && !m_state->cancelled) {
            m_state->appended.push_back(buffer);
        }
    }
    void endAudio() override {
        m_state->ended = true;
        if (m_state->drainOnEnd && m_state->handlers.drained) {
            m_state->handlers.drained();
        }
    }
    void cancel() override { m_state->cancelled = true; }
    double pendingSeconds() const override { return 0.0; }
    bool endsEverySegmentWithFinal() const override { return m_state->endsEverySegmentWithFinal; }

private:
    std::shared_ptr<State> m_state;
};

class SystemSpeechEngineTest : public ::testing::Test {
protected:
    SystemSpeechEngineTest()
        : state(std::make_shared<ScriptedRecognizer::State>())
        , engine(
              std::make_unique<SystemSpeechEngine>(clock,
                                                   QLocale(QStringLiteral("en-US")),
                                                   std::make_unique<ScriptedRecognizer>(state))) {}

    TranscriptStream startEngine() {
        auto started = awaitFor(engine->start());
        EXPECT_TRUE(started && started->ok());
        return started && started->ok() ? started->value() : nullptr;
    }

    // What the recogniser says; ignored once it has been cancelled, as the real one is.
    void say(const QString& text, bool isFinal) {
        if (!state->cancelled) {
            state->handlers.result(text, isFinal);
        }
    }
    void fail(int code, const QString& message) {
        if (!state->cancelled) {
            state->handlers.error(code, message);
        }
    }

    static std::vector<TranscriptUpdate> drain(const TranscriptStream& stream) {
        std::vector<TranscriptUpdate> updates;
        while (stream->size() > 0) {
            updates.push_back(awaitFor(stream->next())->value());
        }
        return updates;
    }

    // Starts finalize(); the returned value fills in once it completes.
    std::shared_ptr<std::optional<QString>> beginFinalize() {
        auto result = std::make_shared<std::optional<QString>>();
        [](SystemSpeechEngine& e, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<> {
            *out = co_await e.finalize();
        }(*engine, result);
        QCoreApplication::processEvents();
        return result;
    }

    ManualClock clock;
    std::shared_ptr<ScriptedRecognizer::State> state;
    std::unique_ptr<SystemSpeechEngine> engine;
};

} // namespace

TEST_F(SystemSpeechEngineTest, PublishesMergedUpdatesAsHypothesesArrive) {
    const auto stream = startEngine();
    ASSERT_TRUE(stream);

    say("hello", false);
    say("hello world", false);
    say("good morning", false);
    say("good morning all", true);
    say("how are", false);

    const std::vector<TranscriptUpdate> expected{
        {"hello", false, ""},
        {"hello world", false, ""},
        {"good morning", false, "hello world"},
        {"", true, "hello world good morning all"},
        {"how are", false, "hello world good morning all"},
    };
    EXPECT_EQ(drain(stream), expected);
    EXPECT_FALSE(stream->isFinished());
}

TEST_F(SystemSpeechEngineTest, MergesByHowTheRecognizerReportsSegments) {
    for (const bool endsWithFinal : {false, true}) {
        SCOPED_TRACE(endsWithFinal ? "each segment ends with a final" : "segments may restart");
        state = std::make_shared<ScriptedRecognizer::State>();
        state->endsEverySegmentWithFinal = endsWithFinal;
        engine = std::make_unique<SystemSpeechEngine>(
            clock, QLocale(QStringLiteral("en-US")), std::make_unique<ScriptedRecognizer>(state));
        ASSERT_TRUE(startEngine());
        say("hello world", false);
        say("good morning", false);
        const auto result = beginFinalize();
        clock.advance(SystemSpeechEngine::kFinalResultWait);
        ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
        EXPECT_EQ(**result, endsWithFinal ? "good morning" : "hello world good morning");
    }
}

TEST_F(SystemSpeechEngineTest, FinalizeEndsTheStreamAndWaitsForLateResultsUntilDrained) {
    state->drainOnEnd = false;
    const auto stream = startEngine();
    ASSERT_TRUE(stream);
    say("a b", true);
    say("c", false);

    const auto result = beginFinalize();
    EXPECT_TRUE(state->ended);
    drain(stream);
    EXPECT_TRUE(stream->isFinished());

    // Results still arriving during the wait count, though nobody sees them as updates.
    say("c d", false);
    EXPECT_EQ(stream->size(), 0u);

    clock.advance(200ms);
    EXPECT_FALSE(result->has_value());
    say("c d e", true);
    state->handlers.drained();
    // Done when the recogniser has delivered everything, without waiting out the rest.
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "a b c d e");
    EXPECT_TRUE(state->cancelled);
    EXPECT_EQ(engine->currentSegmentText(), "");
}

TEST_F(SystemSpeechEngineTest, FinalizeReturnsAtOnceWhenTheRecognizerDrainsAtTheEndOfAudio) {
    ASSERT_TRUE(startEngine());
    say("a b", true);
    say("c", false);
    const auto result = beginFinalize();
    // No clock advance at all: the recogniser drained inside endAudio().
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "a b c");
}

TEST_F(SystemSpeechEngineTest, FinalizeWaitsAtMostTheFinalResultWaitBeforeTheBacklogWait) {
    state->drainOnEnd = false;
    ASSERT_TRUE(startEngine());
    say("a", false);
    const auto result = beginFinalize();
    clock.advance(SystemSpeechEngine::kFinalResultWait - 1ms);
    EXPECT_FALSE(result->has_value());
    // Past the first wait the backlog wait runs; its full length ends finalize without a drain.
    clock.advance(1ms);
    ASSERT_TRUE(
        spinUntil([&] { return clock.nextDeadlineIn() == SystemSpeechEngine::kBacklogWait; }));
    EXPECT_FALSE(result->has_value());
    clock.advance(SystemSpeechEngine::kBacklogWait);
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "a");
}

TEST_F(SystemSpeechEngineTest, FinalizeResults) {
    struct Case {
        const char* name;
        std::vector<std::pair<QString, bool>> hypotheses;
        QString result;
    };
    const std::vector<Case> cases{
        {"open segment extends the confirmed text", {{"a b", true}, {"a b c", false}}, "a b c"},
        {"open segment after the confirmed text", {{"a b", true}, {"c d", false}}, "a b c d"},
        {"nothing recognised", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<ScriptedRecognizer::State>();
        engine = std::make_unique<SystemSpeechEngine>(
            clock, QLocale(QStringLiteral("en-US")), std::make_unique<ScriptedRecognizer>(state));
        ASSERT_TRUE(startEngine());
        for (const auto& [text, isFinal] : c.hypotheses) {
            say(text, isFinal);
        }
        const auto result = beginFinalize();
        clock.advance(SystemSpeechEngine::kFinalResultWait);
        ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
        EXPECT_EQ(**result, c.result);
    }
}

TEST_F(SystemSpeechEngineTest, CancelledRequestErrorIsIgnoredOtherErrorsEndTheStreamKeepingTexts) {
    const auto stream = startEngine();
    ASSERT_TRUE(stream);
    say("hello world", false);

    fail(SystemSpeechEngine::kErrorCancelled, "cancelled");
    say("hello world again", false);
    EXPECT_EQ(drain(stream).size(), 2u);
    EXPECT_FALSE(stream->isFinished());

    fail(2, "decoding failed");
    EXPECT_TRUE(stream->isFinished());
    const auto end = awaitFor(stream->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());

    const auto result = beginFinalize();
    clock.advance(SystemSpeechEngine::kFinalResultWait);
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "hello world again");
}

TEST_F(SystemSpeechEngineTest, CancelledRequestAfterEndOfAudioChangesNothing) {
    ASSERT_TRUE(startEngine());
    say("a b", true);
    say("a b c", false);
    const auto result = beginFinalize();
    fail(SystemSpeechEngine::kErrorCancelled, "cancelled");
    clock.advance(SystemSpeechEngine::kFinalResultWait);
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "a b c");
}

TEST_F(SystemSpeechEngineTest, FinalizeWaitsLongerWhileTheRecognizerIsBehindButNotForever) {
    for (const bool catchesUp : {true, false}) {
        SCOPED_TRACE(catchesUp ? "catches up" : "never answers");
        state = std::make_shared<ScriptedRecognizer::State>();
        state->drainOnEnd = false;
        engine = std::make_unique<SystemSpeechEngine>(
            clock, QLocale(QStringLiteral("en-US")), std::make_unique<ScriptedRecognizer>(state));
        ASSERT_TRUE(startEngine());
        say("go forward", false);

        const auto result = beginFinalize();
        clock.advance(SystemSpeechEngine::kFinalResultWait + 1s);
        EXPECT_FALSE(result->has_value());
        if (catchesUp) {
            say("go forward ten meters", true);
            state->handlers.drained();
        } else {
            clock.advance(SystemSpeechEngine::kBacklogWait);
        }
        ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
        EXPECT_EQ(**result, catchesUp ? "go forward ten meters" : "go forward");
    }
}

TEST_F(SystemSpeechEngineTest, StopEndsTheStreamAndDropsLaterResults) {
    const auto stream = startEngine();
    ASSERT_TRUE(stream);
    say("hello", false);
    engine->stop();
    EXPECT_TRUE(state->cancelled);
    EXPECT_TRUE(stream->isFinished());
    say("hello world", false);
    EXPECT_EQ(drain(stream).size(), 1u);
    engine->stop(); // twice is harmless
}

TEST_F(SystemSpeechEngineTest, UnavailableRecognizerFailsStart) {
    state->startError = Error{"speech model not installed"};
    const auto started = awaitFor(engine->start());
    ASSERT_TRUE(started);
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().code, int(SystemSpeechError::Unavailable));
    EXPECT_TRUE(started->error().message.contains("speech model not installed"));
}

TEST_F(SystemSpeechEngineTest, FeedAudioFromTheCaptureThreadReachesTheRecognizerInOrder) {
    ASSERT_TRUE(startEngine());
    std::thread capture([&] {
        for (int i = 0; i < 200; ++i) {
            engine->feedAudio(PcmBuffer(std::vector<float>(2048, float(i)), 48000, 1));
        }
    });
    capture.join();
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->appended.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(state->appended[std::size_t(i)].samples()[0], float(i));
    }
}

TEST_F(SystemSpeechEngineTest, EngineGoneDuringFinalizeEndsItQuietly) {
    state->drainOnEnd = false;
    ASSERT_TRUE(startEngine());
    say("hello", false);
    const auto result = beginFinalize();
    engine.reset();
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, "");
}
