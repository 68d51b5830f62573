#pragma once

#include <QMap>
#include <QString>

namespace wispen::test {

// The environment file the peer fixture writes (one KEY=VALUE a line; the value is the rest of
// the line): where the real gateways, their tokens and the fake model are.
class PeerEnvironment {
public:
    // The file named by WISPEN_PEER_ENV; invalid when the variable is unset or the file unreadable.
    static PeerEnvironment fromEnvironment();
    static PeerEnvironment fromFile(const QString& path);

    bool isValid() const { return !m_values.isEmpty(); }
    QString value(const QString& key) const { return m_values.value(key); }

private:
    QMap<QString, QString> m_values;
};

} // namespace wispen::test
