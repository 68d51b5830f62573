#include "ScriptedGateway.h"

#include "Await.h"

#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

namespace wispen::test {

ScriptedGateway::ScriptedGateway()
    : m_server(std::make_unique<QWebSocketServer>(QStringLiteral("scripted-gateway"),
                                                  QWebSocketServer::NonSecureMode)) {
    m_server->listen(QHostAddress::LocalHost, 0);
    QObject::connect(
        m_server.get(), &QWebSocketServer::newConnection, this, &ScriptedGateway::onNewConnection);
}

ScriptedGateway::~ScriptedGateway() {
    m_server->close();
}

QString ScriptedGateway::url() const {
    return QStringLiteral("ws://127.0.0.1:%1").arg(m_server->serverPort());
}

bool ScriptedGateway::hasClient() const {
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

void ScriptedGateway::onNewConnection() {
    while (auto* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_client = socket;
        const int number = ++m_connectionCount;
        QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& m) {
            onMessage(m.toUtf8(), false);
        });
        QObject::connect(socket,
                         &QWebSocket::binaryMessageReceived,
                         this,
                         [this](const QByteArray& m) { onMessage(m, true); });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (m_client == socket) {
                m_client = nullptr;
            }
            socket->deleteLater();
        });
        Q_UNUSED(number);
        Q_EMIT clientConnected();
        if (sendsChallenge && m_client == socket) {
            QJsonObject payload{{QStringLiteral("ts"), 1700000000000LL}};
            if (challengeNonce) {
                payload.insert(QStringLiteral("nonce"), *challengeNonce);
            }
            sendEvent(QStringLiteral("connect.challenge"), payload);
        }
    }
}

void ScriptedGateway::onMessage(const QByteArray& bytes, bool binary) {
    const QJsonObject frame = QJsonDocument::fromJson(bytes).object();
    m_received.append({frame, binary, m_connectionCount});
    Q_EMIT frameReceived(frame);
    if (frame.value(QStringLiteral("method")).toString() != QLatin1String("connect")) {
        return;
    }
    if (handshakeResponder) {
        if (*handshakeResponder) {
            (*handshakeResponder)(*this, frame);
        }
        return;
    }
    sendHelloOk(frame.value(QStringLiteral("id")).toString());
}

void ScriptedGateway::sendHelloOk(const QString& id) {
    reply(id,
          QJsonObject{{QStringLiteral("type"), QStringLiteral("hello-ok")},
                      {QStringLiteral("protocol"), protocol},
                      {QStringLiteral("server"),
                       QJsonObject{{QStringLiteral("version"), QStringLiteral("test-1")}}}});
}

QList<QJsonObject> ScriptedGateway::requests(const QString& method) const {
    QList<QJsonObject> result;
    for (const auto& r : m_received) {
        if (r.frame.value(QStringLiteral("method")).toString() == method) {
            result.append(r.frame);
        }
    }
    return result;
}

std::optional<QJsonObject>
ScriptedGateway::waitForRequest(const QString& method, int n, std::chrono::milliseconds guard) {
    if (!spinUntil([&] { return requests(method).size() >= n; }, guard)) {
        return std::nullopt;
    }
    return requests(method).at(n - 1);
}

bool ScriptedGateway::waitForConnections(int count, std::chrono::milliseconds guard) {
    return spinUntil([&] { return m_connectionCount >= count && hasClient(); }, guard);
}

void ScriptedGateway::sendFrame(const QJsonObject& frame, bool binary) {
    if (!m_client) {
        return;
    }
    const QByteArray bytes = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    if (binary) {
        m_client->sendBinaryMessage(bytes);
    } else {
        m_client->sendTextMessage(QString::fromUtf8(bytes));
    }
}

void ScriptedGateway::sendRawText(const QString& text) {
    if (m_client) {
        m_client->sendTextMessage(text);
    }
}

void ScriptedGateway::reply(const QString& id, const QJsonObject& payload, bool ok) {
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), ok},
                          {QStringLiteral("payload"), payload}});
}

void ScriptedGateway::replyError(const QString& id,
                                 const QString& code,
                                 const QString& message,
                                 const QJsonObject& details) {
    QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    if (!details.isEmpty()) {
        error.insert(QStringLiteral("details"), details);
    }
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("error"), error}});
}

void ScriptedGateway::sendEvent(const QString& event, const QJsonObject& payload) {
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("event")},
                          {QStringLiteral("event"), event},
                          {QStringLiteral("payload"), payload}});
}

void ScriptedGateway::closeClient(QWebSocketProtocol::CloseCode code) {
    if (m_client) {
        m_client->close(code);
    }
}

} // namespace wispen::test
