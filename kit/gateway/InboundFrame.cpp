#include "gateway/InboundFrame.h"

#include "gateway/FrameFields.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace wispen {

Result<InboundFrame> InboundFrame::decode(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return Error{QStringLiteral("Invalid JSON: %1").arg(parseError.errorString())};
    }
    if (!document.isObject()) {
        return Error{QStringLiteral("Frame is not a JSON object")};
    }
    const QJsonObject object = document.object();

    auto type = detail::optionalString(object, QStringLiteral("type"));
    if (!type) {
        return type.error();
    }
    if (!*type) {
        return Error{QStringLiteral("Frame has no \"type\"")};
    }
    auto id = detail::optionalString(object, QStringLiteral("id"));
    if (!id) {
        return id.error();
    }
    auto ok = detail::optionalBool(object, QStringLiteral("ok"));
    if (!ok) {
        return ok.error();
    }
    auto event = detail::optionalString(object, QStringLiteral("event"));
    if (!event) {
        return event.error();
    }
    auto payload = detail::optionalObject(object, QStringLiteral("payload"));
    if (!payload) {
        return payload.error();
    }
    auto error = detail::optionalObject(object, QStringLiteral("error"));
    if (!error) {
        return error.error();
    }

    InboundFrame frame;
    frame.type = **type;
    frame.id = *id;
    frame.ok = *ok;
    frame.event = *event;
    if (*payload) {
        auto map = jsonMapFromObject(**payload);
        if (!map) {
            return map.error();
        }
        frame.payload = std::move(map).value();
    }
    if (*error) {
        auto responseError = ResponseError::fromJson(**error);
        if (!responseError) {
            return responseError.error();
        }
        frame.error = std::move(responseError).value();
    }
    return frame;
}

} // namespace wispen
