#pragma once

#include "gateway/JsonValue.h"
#include "gateway/ResponseError.h"

#include <QByteArray>

#include <optional>

namespace wispen {

// Any frame the gateway sends: a response ("res") to one request, matched by id, or an event.
// Only "type" is required; a member holding JSON null counts as absent.
struct InboundFrame {
    QString type;
    std::optional<QString> id;
    std::optional<bool> ok;
    std::optional<JsonMap> payload;
    std::optional<ResponseError> error;
    std::optional<QString> event;

    // Fails as a whole when the bytes are not a JSON object, "type" is missing, or a member has
    // the wrong type.
    static Result<InboundFrame> decode(const QByteArray& json);

    bool operator==(const InboundFrame&) const = default;
};

} // namespace wispen
