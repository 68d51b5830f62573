#include "config/PrivateFile.h"

#include <QSaveFile>

namespace wispen {

std::optional<Error> writePrivateFile(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return Error{QStringLiteral("cannot write %1: %2").arg(path, file.errorString())};
    }
    // Narrow the temporary file before any byte lands in it; the rename keeps its mode.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return Error{QStringLiteral("cannot restrict permissions of %1: %2").arg(path, reason)};
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return Error{QStringLiteral("cannot write %1: %2").arg(path, reason)};
    }
    if (!file.commit()) {
        return Error{QStringLiteral("cannot replace %1: %2").arg(path, file.errorString())};
    }
    return std::nullopt;
}

} // namespace wispen
