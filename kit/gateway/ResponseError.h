#pragma once

#include "gateway/JsonValue.h"

#include <optional>

namespace wispen {

// The "error" object of a failed response; every member may be absent.
struct ResponseError {
    std::optional<QString> code;
    std::optional<QString> message;
    std::optional<JsonMap> details;

    // Fails when a member has the wrong JSON type ("details" not an object, …).
    static Result<ResponseError> fromJson(const QJsonObject& object);

    bool operator==(const ResponseError&) const = default;
};

} // namespace wispen
