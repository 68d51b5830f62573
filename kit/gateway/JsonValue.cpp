#include "gateway/JsonValue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

namespace wispen {

Result<JsonValue> JsonValue::fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Null:
        return JsonValue();
    case QJsonValue::Bool:
        return JsonValue(json.toBool());
    case QJsonValue::Double: {
        // Qt keeps integers apart from other numbers; a number outside 64 bits is a double.
        const QVariant number = json.toVariant();
        if (number.typeId() == QMetaType::LongLong) {
            return JsonValue(number.toLongLong());
        }
        return JsonValue(json.toDouble());
    }
    case QJsonValue::String:
        return JsonValue(json.toString());
    case QJsonValue::Array: {
        JsonList list;
        const QJsonArray array = json.toArray();
        list.reserve(array.size());
        for (const auto& element : array) {
            auto value = fromJson(element);
            if (!value) {
                return value.error();
            }
            list.append(std::move(value).value());
        }
        return JsonValue(std::move(list));
    }
    case QJsonValue::Object: {
        auto map = jsonMapFromObject(json.toObject());
        if (!map) {
            return map.error();
        }
        return JsonValue(std::move(map).value());
    }
    case QJsonValue::Undefined:
        break;
    }
    return Error{QStringLiteral("Unsupported type")};
}

QJsonValue JsonValue::toJson() const {
    switch (kind()) {
    case Kind::Null:
        return QJsonValue(QJsonValue::Null);
    case Kind::Bool:
        return *toBool();
    case Kind::Int:
        return *toInt();
    case Kind::Double:
        return *toDouble();
    case Kind::String:
        return *toString();
    case Kind::List: {
        QJsonArray array;
        for (const auto& element : std::get<JsonList>(m_value)) {
            array.append(element.toJson());
        }
        return array;
    }
    case Kind::Map:
        return jsonMapToObject(std::get<JsonMap>(m_value));
    }
    return QJsonValue(QJsonValue::Null);
}

QString JsonValue::text() const {
    switch (kind()) {
    case Kind::String:
        return *toString();
    case Kind::List:
        return QString::fromUtf8(QJsonDocument(toJson().toArray()).toJson(QJsonDocument::Compact));
    case Kind::Map:
        return QString::fromUtf8(QJsonDocument(toJson().toObject()).toJson(QJsonDocument::Compact));
    default: {
        // A scalar: wrap it in an array to let Qt write it, then take the brackets off.
        const QByteArray json = QJsonDocument(QJsonArray{toJson()}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(json.mid(1, json.size() - 2));
    }
    }
}

Result<JsonMap> jsonMapFromObject(const QJsonObject& object) {
    JsonMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto value = JsonValue::fromJson(it.value());
        if (!value) {
            return value.error();
        }
        map.insert(it.key(), std::move(value).value());
    }
    return map;
}

QJsonObject jsonMapToObject(const JsonMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        object.insert(it.key(), it.value().toJson());
    }
    return object;
}

} // namespace wispen
