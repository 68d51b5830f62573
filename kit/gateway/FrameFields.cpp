#include "gateway/FrameFields.h"

namespace wispen::detail {

namespace {

Error typeMismatch(const QString& key, const char* expected) {
    return Error{QStringLiteral("Expected %1 for key \"%2\"").arg(QLatin1String(expected), key)};
}

} // namespace

Result<std::optional<QString>> optionalString(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::optional<QString>();
    }
    if (!value.isString()) {
        return typeMismatch(key, "a string");
    }
    return std::optional<QString>(value.toString());
}

Result<std::optional<bool>> optionalBool(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::optional<bool>();
    }
    if (!value.isBool()) {
        return typeMismatch(key, "a boolean");
    }
    return std::optional<bool>(value.toBool());
}

Result<std::optional<QJsonObject>> optionalObject(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::optional<QJsonObject>();
    }
    if (!value.isObject()) {
        return typeMismatch(key, "an object");
    }
    return std::optional<QJsonObject>(value.toObject());
}

} // namespace wispen::detail
