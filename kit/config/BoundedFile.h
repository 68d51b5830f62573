#pragma once

#include "async/Result.h"

#include <QByteArray>
#include <QString>

namespace wispen {

// Why readBoundedFile() gave no bytes; the value is the Error's code.
enum class FileReadError : int {
    NotFound = 1,   // nothing at the path (a dangling symbolic link included)
    NotRegular = 2, // a named pipe, device, socket or folder: never read
    TooLarge = 3,   // more than the caller's limit
    Unreadable = 4, // open or read failed (permissions, I/O)
};

// Reads a whole file that is small by nature (a configuration, an identity, download notes).
// Only a regular file is read (a symbolic link to one is fine), without blocking on a named pipe
// and without reading past `maxBytes`: a path that names something else, or a file that is or
// grows larger, is refused with a message that says why.
Result<QByteArray> readBoundedFile(const QString& path, qint64 maxBytes);

// Moves an unusable file (or whatever else is at `path`) out of the way under a name of its own,
// `path`.bad-<UTC time>, so that nothing overwrites it: it may hold what the user wants back.
// The new path, or the error.
Result<QString> keepFileAside(const QString& path);

} // namespace wispen
