#include "gateway/ResponseError.h"

#include "gateway/FrameFields.h"

namespace wispen {

Result<ResponseError> ResponseError::fromJson(const QJsonObject& object) {
    ResponseError error;
    auto code = detail::optionalString(object, QStringLiteral("code"));
    if (!code) {
        return code.error();
    }
    auto message = detail::optionalString(object, QStringLiteral("message"));
    if (!message) {
        return message.error();
    }
    auto details = detail::optionalObject(object, QStringLiteral("details"));
    if (!details) {
        return details.error();
    }
    error.code = *code;
    error.message = *message;
    if (*details) {
        auto map = jsonMapFromObject(**details);
        if (!map) {
            return map.error();
        }
        error.details = std::move(map).value();
    }
    return error;
}

} // namespace wispen
