#pragma once

#include "async/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace wispen {

// Replaces the file at `path` with `data` atomically: the bytes go to a temporary file in the
// same folder, which is renamed over `path` only once complete. The file is readable and
// writable by its owner only (mode 0600) from its first byte on, on the first write and on
// every replacement. The folder must exist. Returns the error, or nothing on success.
std::optional<Error> writePrivateFile(const QString& path, const QByteArray& data);

} // namespace wispen
