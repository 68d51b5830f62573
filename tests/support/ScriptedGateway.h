#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QWebSocketProtocol>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace wispen::test {

// An in-process gateway on loopback that tests script frame by frame. By default it greets each
// new connection with a "connect.challenge" (nonce "nonce-1") and accepts the handshake with a
// hello-ok for protocol 4; both can be changed or switched off.
class ScriptedGateway : public QObject {
    Q_OBJECT

public:
    struct Received {
        QJsonObject frame;
        bool wasBinary = false;
        int connection = 0; // 1 for the first connection accepted, and so on
    };
    // Answers a "connect" request; the default sends hello-ok.
    using HandshakeResponder = std::function<void(ScriptedGateway&, const QJsonObject& request)>;

    ScriptedGateway();
    ~ScriptedGateway() override;

    QString url() const;

    // Challenge sent to each new connection; nothing switches the challenge off, a nonce of
    // nullopt sends a challenge without "nonce".
    bool sendsChallenge = true;
    std::optional<QString> challengeNonce = QStringLiteral("nonce-1");
    // The protocol the default handshake answer reports.
    int protocol = 4;
    // Replaces the default answer to "connect"; an empty function leaves "connect" unanswered.
    std::optional<HandshakeResponder> handshakeResponder;

    int connectionCount() const { return m_connectionCount; }
    bool hasClient() const;
    // The current client's socket, for frames the helpers below do not make (pings, fragments,
    // close codes); null between clients.
    QWebSocket* client() const { return m_client; }

    // Every frame received, in order, over all connections.
    const QList<Received>& received() const { return m_received; }
    // Frames received with this method, over all connections.
    QList<QJsonObject> requests(const QString& method) const;
    // Waits (processing events) until the n-th request (1-based) with `method` has arrived.
    std::optional<QJsonObject>
    waitForRequest(const QString& method,
                   int n = 1,
                   std::chrono::milliseconds guard = std::chrono::seconds(5));
    bool waitForConnections(int count, std::chrono::milliseconds guard = std::chrono::seconds(5));

    // Frames to the current client.
    void sendFrame(const QJsonObject& frame, bool binary = false);
    void sendRawText(const QString& text);
    void reply(const QString& id, const QJsonObject& payload, bool ok = true);
    void replyError(const QString& id,
                    const QString& code,
                    const QString& message,
                    const QJsonObject& details = {});
    void sendEvent(const QString& event, const QJsonObject& payload);
    void sendHelloOk(const QString& id);
    // Closes the current client's socket from the gateway's side.
    void
    closeClient(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodePolicyViolated);

Q_SIGNALS:
    // A client connected (before the challenge goes out).
    void clientConnected();
    // A frame arrived (already in received(); emitted before any scripted answer).
    void frameReceived(const QJsonObject& frame);

private:
    void onNewConnection();
    void onMessage(const QByteArray& bytes, bool binary);

    std::unique_ptr<QWebSocketServer> m_server;
    QWebSocket* m_client = nullptr;
    int m_connectionCount = 0;
    QList<Received> m_received;
};

} // namespace wispen::test
