#pragma once

#include "gateway/JsonValue.h"

#include <QByteArray>

namespace wispen {

// A request to the gateway. Every request gets a fresh random id; its answer comes back as a
// "res" frame under the same id.
struct RequestFrame {
    QString id;
    QString method;
    JsonMap params;

    static RequestFrame make(QString method, JsonMap params = {});

    // Compact JSON with all four keys ("type" is always "req"), sent as one binary message.
    QByteArray encode() const;

    bool operator==(const RequestFrame&) const = default;
};

// A fresh random (version 4) UUID in lower-case canonical form, 36 characters.
QString newUuid();

} // namespace wispen
