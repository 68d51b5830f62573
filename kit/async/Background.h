#pragma once

#include "async/Completion.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QThreadPool>

#include <type_traits>

namespace wispen {

// Runs `work` on the shared background pool and resumes the awaiting coroutine on the main thread
// with its result. For blocking work (screen grabs, image encoding, accessibility reads) that must
// stay off the main thread. `work` must not touch main-thread objects. From a coroutine, pass a
// named job when it captures strings or other shared data: GCC 12 copies a lambda written inside
// the co_await expression without taking references (its captures were freed twice).
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runInBackground(Work work) {
    using T = std::invoke_result_t<Work>;
    auto done = Completion<T>::create();
    QThreadPool::globalInstance()->start([work = std::move(work), done]() mutable {
        T value = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, value = std::move(value)]() mutable { done->resolve(std::move(value)); },
            Qt::QueuedConnection);
    });
    co_return co_await done->wait();
}

} // namespace wispen
