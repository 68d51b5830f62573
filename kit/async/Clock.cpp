#include "async/Clock.h"

#include "async/Completion.h"

#include <QTimer>

namespace wispen {

QCoro::Task<SleepResult> SystemClock::sleep(Duration duration, CancellationToken token) {
    if (token.isCancelled()) {
        co_return SleepResult::Cancelled;
    }
    auto done = Completion<SleepResult>::create();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [done] { done->resolve(SleepResult::Elapsed); });
    timer.start(std::max(duration, Duration::zero()));
    auto registration = token.onCancel([done] { done->resolve(SleepResult::Cancelled); });
    co_return co_await done->wait();
}

} // namespace wispen
