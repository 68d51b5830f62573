#include "async/Clock.h"

#include "Await.h"
#include "ManualClock.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::ManualClock;

TEST(SystemClock, SleepElapsesAndCancelWakesAtOnce) {
    SystemClock clock;
    EXPECT_EQ(awaitFor(clock.sleep(5ms)), SleepResult::Elapsed);

    CancellationSource source;
    QTimer::singleShot(10ms, [&] { source.cancel(); });
    // A minute-long sleep must come back (cancelled) long before the 5 s guard.
    EXPECT_EQ(awaitFor(clock.sleep(60s, source.token())), SleepResult::Cancelled);

    // An already cancelled token does not sleep at all.
    EXPECT_EQ(awaitFor(clock.sleep(60s, source.token())), SleepResult::Cancelled);
}

TEST(ManualClock, SleepWakesOnlyOnceItsDeadlineIsReached) {
    ManualClock clock;
    std::optional<SleepResult> result;
    auto sleeper = [&]() -> QCoro::Task<> { result = co_await clock.sleep(30s); };
    sleeper();

    clock.advance(29'999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(result);
    clock.advance(1ms);
    EXPECT_EQ(result, SleepResult::Elapsed);
    EXPECT_EQ(clock.pendingSleeps(), 0);
}

TEST(ManualClock, OneAdvanceWalksThroughChainedSleepsAtTheirOwnDeadlines) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<long> wokeAtSeconds;
    auto backoff = [&]() -> QCoro::Task<> {
        for (auto delay : {1s, 2s, 4s, 8s}) {
            co_await clock.sleep(delay);
            wokeAtSeconds.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
        }
    };
    backoff();

    clock.advance(10s);
    EXPECT_EQ(wokeAtSeconds, (std::vector<long>{1, 3, 7}));
    EXPECT_EQ(clock.nextDeadlineIn(), 5s);
    clock.advance(5s);
    EXPECT_EQ(wokeAtSeconds, (std::vector<long>{1, 3, 7, 15}));
}

TEST(ManualClock, CancelWakesWithoutTimeMoving) {
    ManualClock clock;
    CancellationSource source;
    std::optional<SleepResult> result;
    auto sleeper = [&]() -> QCoro::Task<> { result = co_await clock.sleep(1h, source.token()); };
    sleeper();

    source.cancel();
    ASSERT_TRUE(wispen::test::spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, SleepResult::Cancelled);
    EXPECT_EQ(clock.pendingSleeps(), 0);
}
