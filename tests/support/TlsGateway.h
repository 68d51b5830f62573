#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QWebSocketServer;

namespace wispen::test {

// A wss:// endpoint on loopback whose certificate is self-signed, as a gateway set up without a
// proper certificate would present: clients that check certificates must refuse it. Accepts
// connections and says nothing.
class TlsGateway : public QObject {
    Q_OBJECT

public:
    TlsGateway();
    ~TlsGateway() override;

    QString url() const;
    int connectionCount() const { return m_connections; }

private:
    std::unique_ptr<QWebSocketServer> m_server;
    int m_connections = 0;
};

} // namespace wispen::test
