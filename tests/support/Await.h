#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace wispen::test {

namespace detail {

template <typename T>
struct AwaitState {
    std::optional<T> result;
    bool done = false;
};

template <typename T>
QCoro::Task<> driveTask(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
    state->result = co_await std::move(task);
    state->done = true;
}

template <typename T>
QCoro::Task<> fill(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> result) {
    *result = co_await std::move(task);
}

inline QCoro::Task<> driveTask(QCoro::Task<> task, std::shared_ptr<AwaitState<bool>> state) {
    co_await std::move(task);
    state->result = true;
    state->done = true;
}

} // namespace detail

// Processes events until `condition` holds or the wall-clock guard runs out; returns the condition.
// The loop sleeps between events like the application's own: a polling loop would take a whole
// core from the threads under test (and from benchmarks built on this). The tick wakes it to check
// conditions that other threads change without posting an event.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(5);
    while (!condition() && timer.elapsed() < guard.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return condition();
}

// Starts `task` and gives the place its value lands in once it completes, so that a test can
// drive the other side while the task waits.
template <typename T>
std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    detail::fill(std::move(task), result);
    return result;
}

// Runs the event loop until `task` completes (its value) or the guard runs out (nullopt), so a
// hung coroutine fails the test instead of hanging it.
template <typename T>
std::optional<T> awaitFor(QCoro::Task<T> task,
                          std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    detail::driveTask(std::move(task), state);
    spinUntil([&] { return state->done; }, guard);
    return state->done ? state->result : std::nullopt;
}

// For Task<void>: true when it completed within the guard.
inline bool awaitFor(QCoro::Task<> task,
                     std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    auto state = std::make_shared<detail::AwaitState<bool>>();
    detail::driveTask(std::move(task), state);
    spinUntil([&] { return state->done; }, guard);
    return state->done;
}

} // namespace wispen::test
