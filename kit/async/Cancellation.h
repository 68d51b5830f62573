#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace wispen {

namespace detail {
struct CancelState {
    bool cancelled = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};
} // namespace detail

// Keeps a cancellation callback registered for as long as it lives.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id);
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    ~CancelRegistration();
    Q_DISABLE_COPY(CancelRegistration)

    void reset();

private:
    std::weak_ptr<detail::CancelState> m_state;
    std::uint64_t m_id = 0;
};

// The reading side of a cancellation: cheap to copy, never cancelled when default-constructed.
// Everything here is main-thread only.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const { return m_state && m_state->cancelled; }

    // Runs `callback` once when the token is cancelled (at once if it already is).
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancelState> state)
        : m_state(std::move(state)) {}

    std::shared_ptr<detail::CancelState> m_state;
};

class CancellationSource {
public:
    CancellationSource();

    CancellationToken token() const { return CancellationToken(m_state); }
    bool isCancelled() const { return m_state->cancelled; }
    // Idempotent; callbacks run synchronously, in registration order.
    void cancel();

private:
    std::shared_ptr<detail::CancelState> m_state;
};

} // namespace wispen
