#include "gateway/GatewayClient.h"

#include "Await.h"
#include "Ed25519Check.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ScriptedGateway.h"
#include "TlsGateway.h"
#include "gateway/GatewayError.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::ManualClock;
using wispen::test::ScriptedGateway;
using wispen::test::spinUntil;
using wispen::test::TlsGateway;
using wispen::test::verifiesEd25519;

namespace {

using State = ConnectionState;

// A URL where nothing listens: the port of a server that was just closed.
QString deadUrl() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("ws://127.0.0.1:%1").arg(port);
}

// Answers the handshake with an error response.
ScriptedGateway::HandshakeResponder
refuse(QString code, QString message, QJsonObject details = {}, bool thenClose = false) {
    return [=](ScriptedGateway& gateway, const QJsonObject& request) {
        gateway.replyError(request.value("id").toString(), code, message, details);
        if (thenClose) {
            gateway.closeClient();
        }
    };
}

class GatewayClientTest : public ::testing::Test {
protected:
    GatewayClientTest() {
        QObject::connect(&client, &GatewayClient::stateChanged, [this](const State& state) {
            states.append(state);
        });
    }

    GatewayConfig config() const { return GatewayConfig{gateway.url(), QStringLiteral("secret")}; }

    bool waitFor(const State& state) {
        return spinUntil([&] { return client.state() == state; });
    }

    // Waits until a reconnection is scheduled and returns its delay. `sleeps` counts it with
    // a health probe that still sleeps when a live connection dropped (it ends with the
    // reconnection's clean-up).
    Clock::Duration nextReconnectDelay(int sleeps = 1) {
        if (!spinUntil([&] { return clock.pendingSleeps() == sleeps; })) {
            return Clock::Duration(-1);
        }
        return clock.nextDeadlineIn();
    }

    ManualClock clock;
    ScriptedGateway gateway;
    const DeviceIdentity identity = DeviceIdentity::generate();
    GatewayClient client{clock, identity};
    QList<State> states;
};

TEST_F(GatewayClientTest, HandshakeAnswersTheChallengeAndConnects) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(states, (QList<State>{State::connecting(), State::connected()}));
    EXPECT_EQ(client.protocol(), 4);
    EXPECT_EQ(client.serverVersion(), "test-1");

    const auto handshake = gateway.requests("connect");
    ASSERT_EQ(handshake.size(), 1);
    EXPECT_TRUE(gateway.received().at(0).wasBinary);
    const QJsonObject params = handshake.at(0).value("params").toObject();
    EXPECT_EQ(params.value("minProtocol").toInt(), 3);
    EXPECT_EQ(params.value("maxProtocol").toInt(), 4);
    const QJsonObject clientInfo = params.value("client").toObject();
    EXPECT_EQ(clientInfo.value("id").toString(), "openclaw-linux");
    EXPECT_EQ(clientInfo.value("platform").toString(), "linux");
    EXPECT_EQ(clientInfo.value("mode").toString(), "cli");
    EXPECT_EQ(clientInfo.value("version").toString(), "1.0.0");
    EXPECT_TRUE(clientInfo.value("displayName").toString().startsWith("Wispen on "));
    EXPECT_EQ(params.value("caps").toArray(), QJsonArray{"tool-events"});
    EXPECT_EQ(params.value("role").toString(), "operator");
    EXPECT_EQ(params.value("scopes").toArray(),
              (QJsonArray{"operator.admin", "operator.read", "operator.write"}));
    EXPECT_EQ(params.value("auth").toObject(), (QJsonObject{{"token", "secret"}}));

    // The device proof is signed over the challenge's nonce, as this client introduced itself.
    const QJsonObject device = params.value("device").toObject();
    EXPECT_EQ(device.keys(), (QStringList{"id", "nonce", "publicKey", "signature", "signedAt"}));
    EXPECT_EQ(device.value("id").toString(), identity.deviceId());
    EXPECT_EQ(device.value("nonce").toString(), "nonce-1");
    EXPECT_EQ(device.value("signedAt").toInteger(), clock.nowMs());
    const QByteArray payload =
        QStringLiteral("v2|%1|openclaw-linux|cli|operator|"
                       "operator.admin,operator.read,operator.write|%2|secret|nonce-1")
            .arg(identity.deviceId())
            .arg(clock.nowMs())
            .toUtf8();
    const auto signature = fromBase64Url(device.value("signature").toString());
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifiesEd25519(identity.publicKey(), payload, *signature));
}

TEST_F(GatewayClientTest, ChallengeWithoutNonceSendsNoDevice) {
    gateway.challengeNonce = std::nullopt;
    client.connect(config());
    const auto handshake = gateway.waitForRequest("connect");
    ASSERT_TRUE(handshake);
    EXPECT_FALSE(handshake->value("params").toObject().contains("device"));
}

TEST_F(GatewayClientTest, NoHandshakeBeforeTheChallenge) {
    gateway.sendsChallenge = false;
    client.connect(config());
    ASSERT_TRUE(gateway.waitForConnections(1));
    spinUntil([] { return false; }, 200ms);
    EXPECT_TRUE(gateway.received().isEmpty());
    EXPECT_EQ(client.state(), State::connecting());
}

TEST(GatewayClient, RefusedHandshakesSetTheState) {
    struct Row {
        const char* name;
        QString code;
        QString message;
        QJsonObject details;
        State expected;
    };
    const Row rows[] = {
        {"identity required wins over a request id",
         "NOT_PAIRED",
         "pairing required",
         {{"code", "DEVICE_IDENTITY_REQUIRED"}, {"requestId", "req-1"}},
         State::authFailed("Device identity required")},
        {"pairing request",
         "NOT_PAIRED",
         "pairing required: device is not approved yet",
         {{"code", "PAIRING_REQUIRED"}, {"requestId", "req-2"}},
         State::pairingRequired("req-2")},
        {"not paired without request id",
         "NOT_PAIRED",
         "pairing required",
         {},
         State::authFailed("Pairing required")},
        {"auth failed", "AUTH_FAILED", "bad token", {}, State::authFailed("bad token")},
        {"auth failed without text",
         "AUTH_FAILED",
         {},
         {},
         State::authFailed("Authentication failed")},
        {"unauthorized", "UNAUTHORIZED", "no", {}, State::authFailed("no")},
        {"other code while connecting",
         "INVALID_REQUEST",
         "unauthorized: gateway token mismatch",
         {{"code", "AUTH_TOKEN_MISMATCH"}},
         State::authFailed("unauthorized: gateway token mismatch")},
        {"other code without text",
         "INVALID_REQUEST",
         {},
         {},
         State::authFailed("Connection failed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        ScriptedGateway gateway;
        gateway.handshakeResponder = [&](ScriptedGateway& g, const QJsonObject& request) {
            const QString id = request.value("id").toString();
            if (row.message.isNull()) {
                // An error object without "message".
                g.sendFrame({{"type", "res"},
                             {"id", id},
                             {"ok", false},
                             {"error", QJsonObject{{"code", row.code}}}});
            } else {
                g.replyError(id, row.code, row.message, row.details);
            }
        };
        GatewayClient client(clock, DeviceIdentity::generate());
        client.connect({gateway.url(), "t"});
        EXPECT_TRUE(spinUntil([&] { return client.state() == row.expected; }))
            << qPrintable(client.state().description());
    }
}

TEST_F(GatewayClientTest, AuthFailedThenClosedDoesNotReconnect) {
    gateway.handshakeResponder = refuse("INVALID_REQUEST", "token mismatch", {}, true);
    client.connect(config());
    ASSERT_TRUE(waitFor(State::authFailed("token mismatch")));
    ASSERT_TRUE(spinUntil([&] { return !gateway.hasClient(); }));
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(clock.pendingSleeps(), 0);
    clock.advance(5min);
    EXPECT_EQ(gateway.connectionCount(), 1);
    EXPECT_EQ(client.state(), State::authFailed("token mismatch"));
}

TEST_F(GatewayClientTest, ReconnectsWithGrowingDelayAndStartsOverAfterAHandshake) {
    gateway.sendsChallenge = false;
    gateway.handshakeResponder = ScriptedGateway::HandshakeResponder{};
    // Every connection is dropped at once until the gateway "comes up".
    bool up = false;
    QObject::connect(&gateway, &ScriptedGateway::clientConnected, [&] {
        if (!up) {
            gateway.closeClient();
        }
    });

    test::LogCapture logs;
    client.connect(config());
    QList<Clock::Duration> delays;
    for (int i = 0; i < 8; ++i) {
        const auto delay = nextReconnectDelay();
        ASSERT_GT(delay.count(), 0);
        delays.append(delay);
        EXPECT_EQ(client.state(), State::disconnected());
        if (i == 7) {
            up = true;
            gateway.sendsChallenge = true;
            gateway.handshakeResponder.reset();
        }
        clock.advance(delay);
    }
    EXPECT_EQ(delays, (QList<Clock::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    const QStringList reconnecting =
        logs.messages("wispen.gateway").filter(QRegularExpression("^Reconnecting"));
    EXPECT_EQ(reconnecting.first(), "Reconnecting in 1.000000s...");
    EXPECT_EQ(reconnecting.last(), "Reconnecting in 30.000000s...");
    ASSERT_TRUE(waitFor(State::connected()));
    // Each retry was published as connecting, then disconnected again.
    EXPECT_EQ(states.count(State::connecting()), 9);

    // After a drop the wait starts at one second again.
    gateway.closeClient(QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(waitFor(State::disconnected()));
    EXPECT_EQ(nextReconnectDelay(2), 1s);
}

TEST_F(GatewayClientTest, GatewayDownRetriesForever) {
    client.connect({deadUrl(), "t"});
    for (const auto expected : {1s, 2s, 4s}) {
        EXPECT_EQ(nextReconnectDelay(), Clock::Duration(expected));
        EXPECT_EQ(client.state(), State::disconnected());
        clock.advance(expected);
    }
}

TEST_F(GatewayClientTest, PairingRequiredKeepsItsStateAcrossRetriesUntilApproved) {
    QString requestId = "req-1";
    bool approved = false;
    gateway.handshakeResponder = [&](ScriptedGateway& g, const QJsonObject& request) {
        if (approved) {
            g.sendHelloOk(request.value("id").toString());
            return;
        }
        g.replyError(request.value("id").toString(),
                     "NOT_PAIRED",
                     "pairing required: device is not approved yet",
                     {{"code", "PAIRING_REQUIRED"}, {"requestId", requestId}});
        g.closeClient();
    };
    client.connect(config());
    ASSERT_TRUE(waitFor(State::pairingRequired("req-1")));

    // Retries: same request id, then a new one; never "connecting" in between.
    EXPECT_EQ(nextReconnectDelay(), 1s);
    clock.advance(1s);
    ASSERT_TRUE(gateway.waitForRequest("connect", 2));
    EXPECT_EQ(nextReconnectDelay(), 2s);
    requestId = "req-2";
    clock.advance(2s);
    ASSERT_TRUE(waitFor(State::pairingRequired("req-2")));

    approved = true;
    EXPECT_EQ(nextReconnectDelay(), 4s);
    clock.advance(4s);
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(states,
              (QList<State>{State::connecting(),
                            State::pairingRequired("req-1"),
                            State::pairingRequired("req-2"),
                            State::connected()}));
}

TEST_F(GatewayClientTest, PairResolvedOnAnOpenConnection) {
    gateway.handshakeResponder = refuse("NOT_PAIRED", "pairing", {{"requestId", "req-9"}});
    client.connect(config());
    ASSERT_TRUE(waitFor(State::pairingRequired("req-9")));

    // Another device's decisions do not concern this one.
    gateway.sendEvent("device.pair.resolved", {{"requestId", "other"}, {"decision", "rejected"}});
    gateway.sendEvent("device.pair.resolved", {{"requestId", "other"}, {"decision", "approved"}});
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(client.state(), State::pairingRequired("req-9"));
    EXPECT_EQ(gateway.connectionCount(), 1);

    // Rejected: the reason is shown.
    gateway.sendEvent("device.pair.resolved", {{"requestId", "req-9"}, {"decision", "rejected"}});
    ASSERT_TRUE(waitFor(State::authFailed("Device pairing was rejected")));
}

TEST_F(GatewayClientTest, PairApprovedOnAnOpenConnectionReconnectsAtOnce) {
    gateway.handshakeResponder = refuse("NOT_PAIRED", "pairing", {{"requestId", "req-9"}});
    client.connect(config());
    ASSERT_TRUE(waitFor(State::pairingRequired("req-9")));

    // A decision that is missing is ignored.
    gateway.sendEvent("device.pair.resolved", {{"requestId", "req-9"}});
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(client.state(), State::pairingRequired("req-9"));

    // Approved: a new connection at once, without waiting for the clock.
    gateway.handshakeResponder.reset();
    gateway.sendEvent("device.pair.resolved", {{"decision", "approved"}});
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(gateway.connectionCount(), 2);
}

TEST_F(GatewayClientTest, OtherDevicesPairingLeavesAConnectedClientAlone) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    auto waiting = test::start(client.call("agent.wait", {{"runId", "r"}}));
    const auto request = gateway.waitForRequest("agent.wait");
    ASSERT_TRUE(request);

    gateway.sendEvent("device.pair.resolved",
                      {{"requestId", "someone-else"}, {"deviceId", "d"}, {"decision", "approved"}});
    gateway.sendEvent("device.pair.resolved", {{"requestId", "another"}, {"decision", "rejected"}});
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(client.state(), State::connected());
    EXPECT_EQ(gateway.connectionCount(), 1);

    // The waiting request still gets its answer.
    gateway.reply(request->value("id").toString(), {{"status", "ok"}});
    ASSERT_TRUE(spinUntil([&] { return waiting->has_value(); }));
    EXPECT_TRUE((*waiting)->ok());
}

TEST_F(GatewayClientTest, ErrorResponseWhileConnectedOnlyFailsItsRequest) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    auto result = test::start(client.call("tools.catalog"));
    const auto request = gateway.waitForRequest("tools.catalog");
    ASSERT_TRUE(request);
    gateway.replyError(request->value("id").toString(), "INVALID_REQUEST", "unknown method");
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    ASSERT_FALSE((*result)->ok());
    EXPECT_EQ((*result)->error().message, "RPC tools.catalog failed: unknown method");
    EXPECT_EQ(client.state(), State::connected());
}

TEST_F(GatewayClientTest, DisconnectDuringAReconnectionWaitStopsIt) {
    client.connect({deadUrl(), "t"});
    ASSERT_EQ(nextReconnectDelay(), 1s);
    client.disconnect();
    EXPECT_EQ(client.state(), State::disconnected());
    EXPECT_EQ(clock.pendingSleeps(), 0);
    const int published = states.size();
    clock.advance(5min);
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(states.size(), published);
}

TEST_F(GatewayClientTest, TextAndBinaryFramesAreHandledAlike) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        ScriptedGateway server;
        server.sendsChallenge = false;
        server.handshakeResponder = [binary](ScriptedGateway& g, const QJsonObject& request) {
            g.sendFrame({{"type", "res"},
                         {"id", request.value("id").toString()},
                         {"ok", true},
                         {"payload", QJsonObject{{"protocol", 4}, {"server", QJsonObject{}}}}},
                        binary);
        };
        GatewayClient other(clock, DeviceIdentity::generate());
        other.connect({server.url(), "t"});
        ASSERT_TRUE(server.waitForConnections(1));
        server.sendFrame({{"type", "event"},
                          {"event", "connect.challenge"},
                          {"payload", QJsonObject{{"nonce", "n"}}}},
                         binary);
        EXPECT_TRUE(spinUntil([&] { return other.state() == State::connected(); }));
    }
}

TEST_F(GatewayClientTest, AFrameThatDoesNotDecodeEndsTheConnection) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    gateway.sendRawText(R"({"type":"res","payload":[1,2]})");
    ASSERT_TRUE(waitFor(State::disconnected()));
    EXPECT_EQ(nextReconnectDelay(2), 1s);
    clock.advance(1s);
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(gateway.connectionCount(), 2);
}

TEST_F(GatewayClientTest, UnusableUrlsLeaveTheClientDisconnected) {
    for (const char* url : {"", "localhost:18789", "http://localhost:18789", "ws://"}) {
        SCOPED_TRACE(url);
        client.connect({url, "t"});
        EXPECT_EQ(client.state(), State::disconnected());
        spinUntil([] { return false; }, 50ms);
        EXPECT_EQ(clock.pendingSleeps(), 0);
    }
    EXPECT_EQ(states.count(State::connecting()), 4);
}

TEST_F(GatewayClientTest, HealthProbeEveryThirtySecondsWithoutEffectOnFailure) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    clock.advance(29s);
    spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(gateway.requests("health").isEmpty());

    clock.advance(1s);
    const auto first = gateway.waitForRequest("health");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("params").toObject(), QJsonObject{});
    gateway.replyError(first->value("id").toString(), "UNAVAILABLE", "busy");
    // The next probe comes 30 s after the failed one was answered.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingSleeps() == 1; }));
    clock.advance(30s);
    ASSERT_TRUE(gateway.waitForRequest("health", 2));
    EXPECT_EQ(client.state(), State::connected());
}

TEST_F(GatewayClientTest, ClosingCancelsWaitingRequests) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    auto waiting = test::start(client.call("agent.wait", {{"runId", "r"}}));
    ASSERT_TRUE(gateway.waitForRequest("agent.wait"));
    client.disconnect();
    ASSERT_TRUE(spinUntil([&] { return waiting->has_value(); }));
    ASSERT_FALSE((*waiting)->ok());
    EXPECT_EQ((*waiting)->error().code, GatewayError::Cancelled);

    // With no socket a request is not sent; it waits for the next clean-up.
    auto unsent = test::start(client.call("health"));
    spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(unsent->has_value());
    client.connect(config());
    ASSERT_TRUE(spinUntil([&] { return unsent->has_value(); }));
    EXPECT_EQ((*unsent)->error().code, GatewayError::Cancelled);
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_TRUE(gateway.requests("health").isEmpty());
}

TEST_F(GatewayClientTest, ConnectingAgainReplacesTheConnection) {
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    client.connect(config());
    ASSERT_TRUE(gateway.waitForConnections(2));
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(
        states,
        (QList<State>{
            State::connecting(), State::connected(), State::connecting(), State::connected()}));
    // The old connection was closed by the client, and nothing reconnects on its account.
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(clock.pendingSleeps(), 1); // the health probe only
}

// Limits small enough for a test to reach them quickly.
GatewayClient::Limits smallLimits() {
    GatewayClient::Limits limits;
    limits.maxIncomingMessageBytes = 1024 * 1024;
    limits.maxUnsentBytes = 256 * 1024;
    return limits;
}

TEST_F(GatewayClientTest, OversizedFramesAndMessagesEndTheConnection) {
    struct Row {
        const char* name;
        bool beforeChallenge;
        qsizetype messageBytes;
        quint64 frameBytes;
    };
    const Row rows[] = {
        {"one frame larger than the limit, once connected", false, 2 * 1024 * 1024, 4 << 20},
        // The fragments of a message pile up until it is whole: they count together.
        {"a message of many small frames before any challenge", true, 3 * 1024 * 1024, 64 << 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedGateway server;
        server.sendsChallenge = !row.beforeChallenge;
        GatewayClient other(clock, DeviceIdentity::generate());
        other.setLimits(smallLimits());
        QString lost;
        QObject::connect(
            &other, &GatewayClient::connectionLost, [&](const QString& reason) { lost = reason; });
        test::LogCapture logs;
        other.connect({server.url(), "t"});
        if (row.beforeChallenge) {
            ASSERT_TRUE(server.waitForConnections(1));
        } else {
            ASSERT_TRUE(spinUntil([&] { return other.state() == State::connected(); }));
        }
        QWebSocket* socket = server.client();
        ASSERT_TRUE(socket);
        int closeCode = -1;
        QObject::connect(socket, &QWebSocket::disconnected, [&closeCode, socket] {
            closeCode = socket->closeCode();
        });
        socket->setOutgoingFrameSize(row.frameBytes);
        socket->sendTextMessage(QString(row.messageBytes, QLatin1Char('x')));

        ASSERT_TRUE(spinUntil([&] { return !lost.isEmpty(); }));
        EXPECT_EQ(other.state(), State::disconnected());
        EXPECT_TRUE(lost.startsWith("The connection closed with code 1009")) << lost.toStdString();
        EXPECT_EQ(other.lastConnectionError(), lost);
        EXPECT_TRUE(logs.messages("wispen.gateway").contains("Receive error: " + lost));
        ASSERT_TRUE(spinUntil([&] { return closeCode >= 0; }));
        EXPECT_EQ(closeCode, QWebSocketProtocol::CloseCodeTooMuchData);
    }
}

// A peer that completes the WebSocket handshake and then sends pings without end, reading
// nothing: the answers (pongs) can only pile up on the client's side.
class PingFlood : public QObject {
public:
    PingFlood() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            QObject::connect(m_socket, &QIODevice::readyRead, this, [this] { handshake(); });
            QObject::connect(m_socket, &QIODevice::bytesWritten, this, [this] { pump(); });
            QObject::connect(
                m_socket, &QAbstractSocket::disconnected, this, [this] { m_closed = true; });
            QObject::connect(
                m_socket, &QAbstractSocket::errorOccurred, this, [this] { m_closed = true; });
        });
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()); }
    bool closed() const { return m_closed; }
    qint64 sent() const { return m_sent; }

private:
    void handshake() {
        if (m_flooding) {
            return;
        }
        m_request += m_socket->readAll();
        if (!m_request.contains("\r\n\r\n")) {
            return;
        }
        const QRegularExpression keyLine(QStringLiteral("Sec-WebSocket-Key: *([^\r]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
        const QByteArray key = keyLine.match(QString::fromLatin1(m_request)).captured(1).toLatin1();
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                     QCryptographicHash::Sha1)
                .toBase64();
        m_socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        accept + "\r\n\r\n");
        // From here on nothing is read: the client's pongs stay in the kernel, then in Qt.
        m_socket->setReadBufferSize(1);
        m_flooding = true;
        pump();
    }

    void pump() {
        if (!m_flooding || m_closed || m_socket->bytesToWrite() > 1024 * 1024 ||
            m_sent > kMaxBytes) {
            return;
        }
        // Unmasked ping frames with the largest payload a control frame may carry.
        QByteArray ping("\x89\x7d");
        ping += QByteArray(125, 'p');
        QByteArray chunk;
        chunk.reserve(1024 * 1024);
        while (chunk.size() + ping.size() <= 1024 * 1024) {
            chunk += ping;
        }
        m_sent += m_socket->write(chunk);
    }

    static constexpr qint64 kMaxBytes = 512ll * 1024 * 1024;
    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_request;
    bool m_flooding = false;
    bool m_closed = false;
    qint64 m_sent = 0;
};

TEST_F(GatewayClientTest, PingFloodThatReadsNoAnswerEndsTheConnection) {
    PingFlood flood;
    client.setLimits(smallLimits());
    QString lost;
    QObject::connect(
        &client, &GatewayClient::connectionLost, [&](const QString& reason) { lost = reason; });
    client.connect({flood.url(), "t"});
    ASSERT_TRUE(spinUntil([&] { return !lost.isEmpty(); }, 20s)) << flood.sent();
    EXPECT_TRUE(lost.startsWith("The gateway does not read what this client sends"))
        << lost.toStdString();
    EXPECT_EQ(client.state(), State::disconnected());
    EXPECT_TRUE(spinUntil([&] { return flood.closed(); }));
    // Far less than the flood would go on to send: kernel buffers and the limit, no more.
    EXPECT_LT(flood.sent(), 128ll * 1024 * 1024);
}

TEST_F(GatewayClientTest, ResponsesToNothingThisConnectionSentChangeNothing) {
    gateway.sendsChallenge = false;
    client.connect(config());
    ASSERT_TRUE(gateway.waitForConnections(1));
    // Before any challenge: a "hello" under an id nobody used, refusals with and without ids.
    gateway.reply("made-up", {{"type", "hello-ok"}, {"protocol", 4}, {"server", QJsonObject{}}});
    gateway.replyError("made-up", "AUTH_FAILED", "no");
    gateway.sendFrame({{"type", "res"},
                       {"ok", false},
                       {"error", QJsonObject{{"code", "NOT_PAIRED"}, {"message", "pairing"}}},
                       {"payload", QJsonObject{{"server", QJsonObject{}}}}});
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(client.state(), State::connecting());
    EXPECT_EQ(states, QList<State>{State::connecting()});

    // The handshake's own answer connects.
    gateway.sendEvent("connect.challenge", {{"nonce", "n-1"}});
    ASSERT_TRUE(waitFor(State::connected()));

    // Once connected, an unsolicited refusal changes nothing; a waiting request is answered.
    auto waiting = test::start(client.call("agent.wait", {{"runId", "r"}}));
    const auto request = gateway.waitForRequest("agent.wait");
    ASSERT_TRUE(request);
    gateway.replyError("someone-else", "AUTH_FAILED", "token revoked");
    gateway.replyError("someone-else", "UNAUTHORIZED", "no");
    gateway.reply(request->value("id").toString(), {{"status", "ok"}});
    ASSERT_TRUE(spinUntil([&] { return waiting->has_value(); }));
    EXPECT_TRUE((*waiting)->ok());
    EXPECT_EQ(client.state(), State::connected());
    EXPECT_EQ(states, (QList<State>{State::connecting(), State::connected()}));
}

TEST_F(GatewayClientTest, OnlyTheFirstChallengeOfAConnectionIsSigned) {
    gateway.sendsChallenge = false;
    gateway.handshakeResponder = ScriptedGateway::HandshakeResponder{};
    test::LogCapture logs;
    client.connect(config());
    ASSERT_TRUE(gateway.waitForConnections(1));
    for (int i = 0; i < 2000; ++i) {
        gateway.sendEvent("connect.challenge", {{"nonce", QStringLiteral("n-%1").arg(i)}});
    }
    const auto handshake = gateway.waitForRequest("connect");
    ASSERT_TRUE(handshake);
    // The last challenge has been handled once a frame sent after it has.
    auto probe = test::start(client.call("health"));
    const auto health = gateway.waitForRequest("health");
    ASSERT_TRUE(health);
    gateway.reply(health->value("id").toString(), {});
    ASSERT_TRUE(spinUntil([&] { return probe->has_value(); }));

    EXPECT_EQ(gateway.requests("connect").size(), 1);
    EXPECT_EQ(handshake->value("params")["device"]["nonce"].toString(), "n-0");
    EXPECT_EQ(logs.messages("wispen.gateway")
                  .count("Ignoring another challenge on a connection that has one"),
              1);

    // A new connection answers its own challenge again.
    client.connect(config());
    ASSERT_TRUE(gateway.waitForConnections(2));
    gateway.sendEvent("connect.challenge", {{"nonce", "second"}});
    const auto again = gateway.waitForRequest("connect", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value("params")["device"]["nonce"].toString(), "second");
}

TEST_F(GatewayClientTest, GatewayShutdownIsAnOrderlyCloseFollowedByReconnection) {
    // The gateway announces its shutdown, then closes with 1012 "service restart", a code Qt
    // reports as a protocol error (1002).
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    test::LogCapture logs;
    gateway.sendEvent("shutdown", {{"reason", "gateway stopping"}, {"restartExpectedMs", 5000}});
    gateway.client()->close(QWebSocketProtocol::CloseCode(1012), "service restart");
    ASSERT_TRUE(waitFor(State::disconnected()));
    EXPECT_EQ(nextReconnectDelay(2), 1s);
    EXPECT_EQ(client.lastConnectionError(), "The gateway shut down (gateway stopping)");
    for (const auto& entry : logs.entries()) {
        EXPECT_NE(entry.type, QtWarningMsg) << entry.message.toStdString();
    }
    EXPECT_TRUE(logs.messages("wispen.gateway")
                    .contains("Connection closed: The gateway shut down (gateway stopping)"));

    // The same close without the announcement is not an error either.
    clock.advance(1s);
    ASSERT_TRUE(waitFor(State::connected()));
    logs.clear();
    gateway.client()->close(QWebSocketProtocol::CloseCode(1012), "service restart");
    ASSERT_TRUE(waitFor(State::disconnected()));
    for (const auto& entry : logs.entries()) {
        EXPECT_NE(entry.type, QtWarningMsg) << entry.message.toStdString();
    }
    EXPECT_EQ(client.lastConnectionError(),
              "The gateway closed the connection with a close code this client does not know "
              "(such as 1012, service restart)");
}

TEST_F(GatewayClientTest, UnreadMessagesBeyondTheLimitEndTheConnection) {
    GatewayClient::Limits limits;
    limits.maxQueuedMessages = 10;
    client.setLimits(limits);
    client.connect(config());
    ASSERT_TRUE(waitFor(State::connected()));
    // A burst that arrives at once: more messages than the client holds before reading them.
    for (int i = 0; i < 1000; ++i) {
        gateway.sendEvent("tick", {{"ts", i}});
    }
    ASSERT_TRUE(waitFor(State::disconnected()));
    EXPECT_EQ(client.lastConnectionError(), "The gateway sends more than this client can read");
}

TEST_F(GatewayClientTest, RefusedCertificateIsTheReasonTheConnectionEnds) {
    TlsGateway tls;
    QString lost;
    QObject::connect(
        &client, &GatewayClient::connectionLost, [&](const QString& reason) { lost = reason; });
    client.connect({tls.url(), "t"});
    ASSERT_TRUE(spinUntil([&] { return !lost.isEmpty(); }));
    EXPECT_TRUE(lost.startsWith("TLS handshake failed: ")) << lost.toStdString();
    EXPECT_TRUE(lost.contains("self-signed")) << lost.toStdString();
    EXPECT_EQ(client.state(), State::disconnected());
}

} // namespace

TEST_F(GatewayClientTest, AGatewayStillStartingIsRetriedNotTakenForARefusal) {
    // A gateway answers "UNAVAILABLE" to handshakes until it has started.
    int handshakes = 0;
    gateway.handshakeResponder = [&](ScriptedGateway& g, const QJsonObject& request) {
        if (++handshakes == 1) {
            g.replyError(
                request.value("id").toString(), "UNAVAILABLE", "gateway starting; retry shortly");
        } else {
            g.sendHelloOk(request.value("id").toString());
        }
    };
    client.connect(config());
    ASSERT_TRUE(waitFor(State::disconnected()));
    EXPECT_EQ(nextReconnectDelay(), Clock::Duration(1s));
    clock.advance(1s);
    ASSERT_TRUE(waitFor(State::connected()));
    EXPECT_EQ(
        states,
        (QList<State>{
            State::connecting(), State::disconnected(), State::connecting(), State::connected()}));
}

TEST_F(GatewayClientTest, WaitingForTheConnectionEndsWhenConnectedOrWhenTheLimitPasses) {
    {
        SCOPED_TRACE("the connection comes");
        client.connect(config());
        auto waited = test::start(client.waitForConnection(10s));
        ASSERT_TRUE(spinUntil([&] { return waited->has_value(); }));
        EXPECT_TRUE(**waited);
        EXPECT_EQ(client.state(), State::connected());
        EXPECT_TRUE(test::awaitFor(client.waitForConnection(0s)).value_or(false))
            << "connected already";
    }
    {
        SCOPED_TRACE("the limit passes first");
        gateway.handshakeResponder = ScriptedGateway::HandshakeResponder{};
        client.connect(config());
        auto waited = test::start(client.waitForConnection(10s));
        clock.advance(9s);
        spinUntil([] { return false; }, 50ms);
        EXPECT_FALSE(waited->has_value());
        clock.advance(1s);
        ASSERT_TRUE(spinUntil([&] { return waited->has_value(); }));
        EXPECT_FALSE(**waited);
    }
    {
        SCOPED_TRACE("the caller gives up");
        CancellationSource caller;
        auto waited = test::start(client.waitForConnection(10s, caller.token()));
        caller.cancel();
        ASSERT_TRUE(spinUntil([&] { return waited->has_value(); }));
        EXPECT_FALSE(**waited);
        EXPECT_EQ(clock.pendingSleeps(), 0) << "the limit's timer outlived the wait";
    }
}
