#include "async/TaskHandle.h"

#include "async/Completion.h"

#include <QLoggingCategory>

#include <exception>

namespace wispen {

Q_LOGGING_CATEGORY(lcAsync, "wispen.async")

struct TaskHandle::Run {
    CancellationSource source;
    std::shared_ptr<Completion<bool>> done = Completion<bool>::create();
};

namespace {

// Keeps `body` (and with it a lambda's captures) alive until its coroutine has returned.
QCoro::Task<> runBody(TaskHandle::Body body, std::shared_ptr<TaskHandle::Run> run) {
    try {
        co_await body(run->source.token());
    } catch (const std::exception& e) {
        qCWarning(lcAsync, "Task ended with an exception: %s", e.what());
    } catch (...) {
        qCWarning(lcAsync, "Task ended with an unknown exception");
    }
    run->done->resolve(true);
}

} // namespace

TaskHandle::~TaskHandle() {
    cancel();
}

void TaskHandle::start(Body body) {
    cancel();
    m_run = std::make_shared<Run>();
    // Dropping the returned Task detaches it; `run` keeps the state it reports to alive.
    runBody(std::move(body), m_run);
}

void TaskHandle::cancel() {
    if (m_run) {
        m_run->source.cancel();
    }
}

bool TaskHandle::isRunning() const {
    return m_run && !m_run->done->isResolved();
}

QCoro::Task<> TaskHandle::finished() {
    if (auto run = m_run) {
        co_await run->done->wait();
    }
}

} // namespace wispen
