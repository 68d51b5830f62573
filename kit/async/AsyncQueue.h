#pragma once

#include "async/Cancellation.h"
#include "async/Completion.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <optional>

namespace wispen {

// An unbounded FIFO with one consumer that awaits items. finish() ends the stream once the
// items already queued have been taken. Main-thread only.
template <typename T>
class AsyncQueue {
public:
    void push(T value) {
        if (m_finished) {
            return;
        }
        m_items.push_back(std::move(value));
        wakeConsumer();
    }

    void finish() {
        m_finished = true;
        wakeConsumer();
    }

    bool isFinished() const { return m_finished; }

    // Drops the items not taken yet; returns how many.
    std::size_t clear() { return std::exchange(m_items, {}).size(); }
    std::size_t size() const { return m_items.size(); }

    // The next item; nothing once the queue is finished and drained, or when `token` is cancelled.
    QCoro::Task<std::optional<T>> next(CancellationToken token = {}) {
        while (true) {
            if (token.isCancelled()) {
                co_return std::nullopt;
            }
            if (!m_items.empty()) {
                T value = std::move(m_items.front());
                m_items.pop_front();
                co_return value;
            }
            if (m_finished) {
                co_return std::nullopt;
            }
            auto wake = Completion<bool>::create();
            m_wake = wake;
            auto registration = token.onCancel([wake] { wake->resolve(true); });
            co_await wake->wait();
        }
    }

private:
    void wakeConsumer() {
        if (auto wake = std::exchange(m_wake, {})) {
            wake->resolve(true);
        }
    }

    std::deque<T> m_items;
    bool m_finished = false;
    std::shared_ptr<Completion<bool>> m_wake;
};

} // namespace wispen
