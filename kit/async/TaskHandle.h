#pragma once

#include "async/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace wispen {

// Owns one background coroutine at a time.
//
// QCoro tasks cannot be cancelled or destroyed while suspended, so every long-lived activity
// (receive loop, health probe, countdown, …) runs through a TaskHandle: the body gets a
// CancellationToken and must return soon after it is cancelled (every Clock::sleep and
// AsyncQueue::next taking the token wakes at once). An exception escaping the body is logged and
// swallowed: nothing propagates into the event loop.
class TaskHandle {
public:
    using Body = std::function<QCoro::Task<>(CancellationToken)>;

    TaskHandle() = default;
    ~TaskHandle();
    Q_DISABLE_COPY_MOVE(TaskHandle)

    // Cancels the running body, if any, and starts `body` at once (it runs up to its first
    // suspension before start() returns).
    void start(Body body);

    // Cooperative: the body sees its token cancelled; isRunning() stays true until it returns.
    void cancel();

    bool isRunning() const;

    // Completes when the body started last has returned (at once when none is running).
    QCoro::Task<> finished();

    struct Run;

private:
    std::shared_ptr<Run> m_run;
};

} // namespace wispen
