#include "PeerEnvironment.h"

#include <QFile>

namespace wispen::test {

PeerEnvironment PeerEnvironment::fromEnvironment() {
    const QString path = qEnvironmentVariable("WISPEN_PEER_ENV");
    return path.isEmpty() ? PeerEnvironment() : fromFile(path);
}

PeerEnvironment PeerEnvironment::fromFile(const QString& path) {
    PeerEnvironment environment;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return environment;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const auto equals = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || equals <= 0) {
            continue;
        }
        environment.m_values.insert(line.left(equals), line.mid(equals + 1));
    }
    return environment;
}

} // namespace wispen::test
