#pragma once

#include "async/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <cstddef>
#include <optional>
#include <variant>

namespace wispen {

class JsonValue;
using JsonList = QList<JsonValue>;
using JsonMap = QMap<QString, JsonValue>;

// One JSON value as the gateway carries it: null, boolean, 64-bit integer, double, string, list
// or string-keyed map. Readers ask for the kind they expect and get nothing when the value holds
// another kind: the integer 1 is never true, the string "1" never a number.
class JsonValue {
public:
    enum class Kind { Null, Bool, Int, Double, String, List, Map };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value)
        : m_value(value) {}
    JsonValue(int value)
        : m_value(qint64(value)) {}
    JsonValue(qint64 value)
        : m_value(value) {}
    JsonValue(double value)
        : m_value(value) {}
    JsonValue(const char* value)
        : m_value(QString::fromUtf8(value)) {}
    JsonValue(QString value)
        : m_value(std::move(value)) {}
    JsonValue(JsonList value)
        : m_value(std::move(value)) {}
    JsonValue(JsonMap value)
        : m_value(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    std::optional<bool> toBool() const { return get<bool>(); }
    std::optional<qint64> toInt() const { return get<qint64>(); }
    std::optional<double> toDouble() const { return get<double>(); }
    std::optional<QString> toString() const { return get<QString>(); }
    std::optional<JsonList> toList() const { return get<JsonList>(); }
    std::optional<JsonMap> toMap() const { return get<JsonMap>(); }

    // Decoding tries null, boolean, integer (a number that fits 64 bits without a fraction),
    // double, string, array, object, and fails with "Unsupported type" on anything else.
    static Result<JsonValue> fromJson(const QJsonValue& json);
    QJsonValue toJson() const;

    // The value's plain text for log lines: strings as they are, everything else as compact JSON.
    QString text() const;

    bool operator==(const JsonValue& other) const { return m_value == other.m_value; }

private:
    template <typename T>
    std::optional<T> get() const {
        if (const auto* value = std::get_if<T>(&m_value)) {
            return *value;
        }
        return std::nullopt;
    }

    std::variant<std::monostate, bool, qint64, double, QString, JsonList, JsonMap> m_value;
};

// Object decoding and encoding for maps of values (request parameters, payloads).
Result<JsonMap> jsonMapFromObject(const QJsonObject& object);
QJsonObject jsonMapToObject(const JsonMap& map);

} // namespace wispen
