#pragma once

#include "async/Result.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace wispen::detail {

// Optional typed members of a received object: absent and JSON null both read as absent; a
// member of another type is a decode error naming the key.
Result<std::optional<QString>> optionalString(const QJsonObject& object, const QString& key);
Result<std::optional<bool>> optionalBool(const QJsonObject& object, const QString& key);
Result<std::optional<QJsonObject>> optionalObject(const QJsonObject& object, const QString& key);

} // namespace wispen::detail
