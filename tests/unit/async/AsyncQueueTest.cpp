#include "async/AsyncQueue.h"

#include "Await.h"

#include <QString>

#include <gtest/gtest.h>

using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::spinUntil;

TEST(AsyncQueue, DeliversInOrderAndEndsAfterFinishOnceDrained) {
    AsyncQueue<QString> queue;
    queue.push("a");
    queue.push("b");
    queue.finish();
    queue.push("after finish is dropped");

    EXPECT_EQ(awaitFor(queue.next()), std::optional<QString>("a"));
    EXPECT_EQ(awaitFor(queue.next()), std::optional<QString>("b"));
    // The stream's end is a completed next() with no value.
    const auto end = awaitFor(queue.next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(AsyncQueue, WaitingConsumerWakesOnPushAndOnCancel) {
    AsyncQueue<int> queue;
    std::vector<int> seen;
    bool ended = false;
    CancellationSource source;
    auto consumer = [&]() -> QCoro::Task<> {
        while (auto item = co_await queue.next(source.token())) {
            seen.push_back(*item);
        }
        ended = true;
    };
    consumer();

    queue.push(1);
    queue.push(2);
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_FALSE(ended);

    source.cancel();
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}
