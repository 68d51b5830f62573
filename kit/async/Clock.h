#pragma once

#include "async/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include <chrono>

namespace wispen {

enum class SleepResult { Elapsed, Cancelled };

// The source of time for every timer with a meaning (back-off, health probe, cache age, flush
// interval, countdown). Production uses SystemClock; tests use a manual clock they advance.
class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Wall-clock time (the wire carries milliseconds since 1970).
    virtual TimePoint now() const = 0;

    // Suspends for `duration`; returns Cancelled as soon as `token` is cancelled. Never throws.
    virtual QCoro::Task<SleepResult> sleep(Duration duration, CancellationToken token = {}) = 0;

    qint64 nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch())
            .count();
    }
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    QCoro::Task<SleepResult> sleep(Duration duration, CancellationToken token = {}) override;
};

} // namespace wispen
