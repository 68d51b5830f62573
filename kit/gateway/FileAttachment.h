#pragma once

#include <QString>

namespace wispen {

// A file sent with an agent message; `base64` is the standard Base64 of its bytes, no line breaks.
struct FileAttachment {
    QString name;
    QString mimeType;
    QString base64;

    bool operator==(const FileAttachment&) const = default;
};

} // namespace wispen
