#include "ManualClock.h"

#include <QCoreApplication>

#include <algorithm>

namespace wispen::test {

ManualClock::ManualClock(TimePoint start)
    : m_now(start) {}

QCoro::Task<SleepResult> ManualClock::sleep(Duration duration, CancellationToken token) {
    if (token.isCancelled()) {
        co_return SleepResult::Cancelled;
    }
    auto done = Completion<SleepResult>::create();
    m_sleepers.push_back({m_now + std::max(duration, Duration::zero()), m_nextOrder++, done});
    auto registration = token.onCancel([done] { done->resolve(SleepResult::Cancelled); });
    co_return co_await done->wait();
}

void ManualClock::prune() {
    std::erase_if(m_sleepers, [](const Sleeper& s) { return s.done->isResolved(); });
}

void ManualClock::advance(Duration by) {
    advanceTo(m_now + by);
}

void ManualClock::advanceTo(TimePoint target) {
    while (true) {
        prune();
        auto due = std::min_element(
            m_sleepers.begin(), m_sleepers.end(), [](const Sleeper& a, const Sleeper& b) {
                return std::tie(a.deadline, a.order) < std::tie(b.deadline, b.order);
            });
        if (due == m_sleepers.end() || due->deadline > target) {
            break;
        }
        m_now = std::max(m_now, due->deadline);
        auto done = due->done;
        m_sleepers.erase(due);
        done->resolve(SleepResult::Elapsed);
        // Let the woken coroutine run (and perhaps sleep again) before time moves on.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    m_now = std::max(m_now, target);
}

int ManualClock::pendingSleeps() const {
    return static_cast<int>(std::count_if(m_sleepers.begin(), m_sleepers.end(), [](const Sleeper& s) {
        return !s.done->isResolved();
    }));
}

Clock::Duration ManualClock::nextDeadlineIn() const {
    Duration best{-1};
    for (const auto& s : m_sleepers) {
        if (s.done->isResolved()) {
            continue;
        }
        const auto in = std::chrono::duration_cast<Duration>(s.deadline - m_now);
        if (best.count() < 0 || in < best) {
            best = in;
        }
    }
    return best;
}

} // namespace wispen::test
