#include "async/TaskHandle.h"

#include "Await.h"
#include "ManualClock.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::ManualClock;
using wispen::test::spinUntil;

namespace {

// A body that sleeps in a loop until cancelled, recording how it ended.
struct Looper {
    ManualClock& clock;
    int ticks = 0;
    bool sawCancel = false;

    TaskHandle::Body body() {
        return [this](CancellationToken token) -> QCoro::Task<> {
            while (co_await clock.sleep(1s, token) == SleepResult::Elapsed) {
                ++ticks;
            }
            sawCancel = token.isCancelled();
        };
    }
};

} // namespace

TEST(TaskHandle, CancelWakesThePendingSleepAndTheBodyReturns) {
    ManualClock clock;
    Looper looper{clock};
    TaskHandle handle;
    handle.start(looper.body());
    EXPECT_TRUE(handle.isRunning());

    clock.advance(3s);
    EXPECT_EQ(looper.ticks, 3);

    handle.cancel();
    EXPECT_TRUE(awaitFor(handle.finished()));
    EXPECT_TRUE(looper.sawCancel);
    EXPECT_FALSE(handle.isRunning());
    EXPECT_EQ(clock.pendingSleeps(), 0);
}

TEST(TaskHandle, StartingAgainCancelsTheRunningBody) {
    ManualClock clock;
    Looper first{clock};
    Looper second{clock};
    TaskHandle handle;
    handle.start(first.body());
    handle.start(second.body());

    ASSERT_TRUE(spinUntil([&] { return first.sawCancel; }));
    clock.advance(2s);
    EXPECT_EQ(first.ticks, 0);
    EXPECT_EQ(second.ticks, 2);
    EXPECT_TRUE(handle.isRunning());
}

TEST(TaskHandle, ExceptionFromTheBodyIsContained) {
    TaskHandle handle;
    handle.start([](CancellationToken) -> QCoro::Task<> {
        throw std::runtime_error("boom");
        co_return;
    });
    EXPECT_TRUE(awaitFor(handle.finished()));
    EXPECT_FALSE(handle.isRunning());
}

TEST(TaskHandle, DestroyingTheHandleCancelsItsBody) {
    ManualClock clock;
    Looper looper{clock};
    {
        TaskHandle handle;
        handle.start(looper.body());
    }
    EXPECT_TRUE(spinUntil([&] { return looper.sawCancel; }));
}
