#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace wispen {

struct Error {
    QString message;
    int code = 0;

    bool operator==(const Error&) const = default;
};

// A value or the reason there is none, for calls whose caller must react to the failure.
template <typename T>
class Result {
public:
    Result(T value)
        : m_data(std::move(value)) {}
    Result(Error error)
        : m_data(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_data); }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<T>(m_data); }
    T&& value() && { return std::get<T>(std::move(m_data)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<Error>(m_data); }

private:
    std::variant<T, Error> m_data;
};

} // namespace wispen
