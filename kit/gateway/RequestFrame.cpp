#include "gateway/RequestFrame.h"

#include <QJsonDocument>
#include <QUuid>

namespace wispen {

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

RequestFrame RequestFrame::make(QString method, JsonMap params) {
    return RequestFrame{newUuid(), std::move(method), std::move(params)};
}

QByteArray RequestFrame::encode() const {
    QJsonObject object;
    object.insert(QStringLiteral("type"), QStringLiteral("req"));
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("method"), method);
    object.insert(QStringLiteral("params"), jsonMapToObject(params));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace wispen
