#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>

namespace wispen {

// A value that is set once and awaited by at most one coroutine at a time.
//
// The waiter is always resumed from the event loop, never from inside resolve(): whoever resolves
// (a timer, a cancellation, a queue push) finishes its own work before the woken coroutine runs,
// so nothing re-enters a caller half-way through.
template <typename T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
public:
    static std::shared_ptr<Completion> create() { return std::shared_ptr<Completion>(new Completion); }

    bool isResolved() const { return m_value.has_value(); }

    // The first value wins; later calls are ignored.
    void resolve(T value) {
        if (m_value) {
            return;
        }
        m_value = std::move(value);
        if (m_waiter) {
            auto waiter = std::exchange(m_waiter, {});
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self = this->shared_from_this(), waiter] { waiter.resume(); },
                Qt::QueuedConnection);
        }
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<Completion> completion)
            : m_completion(std::move(completion)) {}
        bool await_ready() const noexcept { return m_completion->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept {
            m_completion->m_waiter = handle;
        }
        T await_resume() { return *m_completion->m_value; }

    private:
        std::shared_ptr<Completion> m_completion;
    };

    Awaiter wait() { return Awaiter(this->shared_from_this()); }

private:
    Completion() = default;

    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};

} // namespace wispen
