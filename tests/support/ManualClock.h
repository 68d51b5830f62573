#pragma once

#include "async/Clock.h"
#include "async/Completion.h"

#include <memory>
#include <vector>

namespace wispen::test {

// A Clock that stands still until the test advances it. Sleepers wake in deadline order, each one
// at its own deadline, and the woken coroutine runs before the next deadline is reached, so a
// back-off loop advanced by 100 s walks through its whole sequence.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'700'000'000'000)));

    TimePoint now() const override { return m_now; }
    QCoro::Task<SleepResult> sleep(Duration duration, CancellationToken token = {}) override;

    void advance(Duration by);
    void advanceTo(TimePoint target);

    // Sleeps not yet elapsed or cancelled.
    int pendingSleeps() const;
    // The earliest pending deadline relative to now; -1 ms when nothing sleeps.
    Duration nextDeadlineIn() const;

private:
    struct Sleeper {
        TimePoint deadline;
        std::uint64_t order;
        std::shared_ptr<Completion<SleepResult>> done;
    };

    void prune();

    TimePoint m_now;
    std::uint64_t m_nextOrder = 0;
    std::vector<Sleeper> m_sleepers;
};

} // namespace wispen::test
