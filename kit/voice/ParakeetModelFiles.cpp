#include "voice/ParakeetModelFiles.h"

#include <QDir>

namespace wispen::parakeetfiles {

QString defaultDirectory() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore relative paths.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(base + QStringLiteral("/wispen/models"));
}

QUrl archiveUrl() {
    QString base = qEnvironmentVariable(kBaseUrlVariable);
    if (base.isEmpty()) {
        base = QString::fromLatin1(kBaseUrl);
    }
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return QUrl(base + QLatin1Char('/') + QString::fromLatin1(kArchiveName));
}

QString Location::archivePath() const {
    return QDir(directory).filePath(QString::fromLatin1(kArchiveName));
}

QString Location::modelPath() const {
    return QDir(directory).filePath(QString::fromLatin1(kModelName));
}

} // namespace wispen::parakeetfiles
