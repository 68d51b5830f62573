#include "gateway/GatewayClient.h"

#include "async/AsyncQueue.h"
#include "gateway/GatewayError.h"
#include "gateway/Logging.h"

#include <QSslError>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>

using namespace std::chrono_literals;

namespace wispen {

namespace {

// How this client introduces itself. The gateway knows a fixed set of client ids and pins a
// device's platform when it is paired, so both name Linux.
const QString kClientId = QStringLiteral("openclaw-linux");
const QString kClientPlatform = QStringLiteral("linux");
const QString kClientVersion = QStringLiteral("1.0.0");
const QString kClientMode = QStringLiteral("cli");
const QString kRole = QStringLiteral("operator");
const QStringList kScopes{QStringLiteral("operator.admin"),
                          QStringLiteral("operator.read"),
                          QStringLiteral("operator.write")};
// Today's gateways speak protocol 4; protocol 3 gateways are still accepted.
constexpr int kMinProtocol = 3;
constexpr int kMaxProtocol = 4;
// From this protocol on the "agent" request takes no echo keys (its schema rejects them).
constexpr int kFirstProtocolWithoutEcho = 4;

constexpr Clock::Duration kHealthInterval = 30s;
constexpr Clock::Duration kMaxReconnectDelay = 30s;

std::optional<QString> stringAt(const std::optional<JsonMap>& map, const QString& key) {
    if (!map) {
        return std::nullopt;
    }
    const auto it = map->find(key);
    return it == map->end() ? std::nullopt : it->toString();
}

double seconds(Clock::Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Accepts only what can become a WebSocket connection: a ws or wss URL with a host.
std::optional<QUrl> parseGatewayUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
        return std::nullopt;
    }
    return url;
}

} // namespace

// One WebSocket and what it has received, kept alive by the receive loop that reads it. Nothing
// the gateway sends can make it hold more than the limits: an oversized frame or message, a
// backlog of unread messages or of answers the gateway does not read (pongs to a flood of pings)
// ends the connection with the reason.
struct GatewayClient::Connection {
    enum class Kind { Message, Closed };
    struct Incoming {
        Kind kind;
        QByteArray bytes;     // Message: the frame's bytes (text messages as UTF-8)
        QString reason;       // Closed: why
        bool orderly = false; // Closed: the gateway shut down or closed normally
    };

    explicit Connection(const Limits& limits)
        : limits(limits) {
        auto* raw = socket.get();
        raw->setMaxAllowedIncomingFrameSize(limits.maxIncomingMessageBytes);
        raw->setMaxAllowedIncomingMessageSize(limits.maxIncomingMessageBytes);
        QObject::connect(raw, &QWebSocket::textMessageReceived, &context, [this](const QString& m) {
            receive(m.toUtf8());
        });
        QObject::connect(raw,
                         &QWebSocket::binaryMessageReceived,
                         &context,
                         [this](const QByteArray& m) { receive(m); });
        QObject::connect(raw, &QWebSocket::connected, &context, [this] {
            wasOpen = true;
            flushOutbox();
        });
        QObject::connect(
            raw, &QWebSocket::sslErrors, &context, [this](const QList<QSslError>& errors) {
                QStringList texts;
                for (const auto& error : errors) {
                    texts << error.errorString();
                }
                tlsErrors = texts.join(QStringLiteral("; "));
            });
        QObject::connect(raw,
                         QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                         &context,
                         [this, raw](QAbstractSocket::SocketError error) {
                             if (error == QAbstractSocket::SslHandshakeFailedError &&
                                 !tlsErrors.isEmpty()) {
                                 end(QStringLiteral("TLS handshake failed: %1").arg(tlsErrors));
                             } else {
                                 end(raw->errorString());
                             }
                         });
        QObject::connect(raw, &QWebSocket::disconnected, &context, [this, raw] {
            if (!wasOpen) {
                end(raw->errorString());
                return;
            }
            const auto code = raw->closeCode();
            // Qt turns close codes it does not know (such as 1012 "service restart", which the
            // gateway sends when it stops) into a protocol error about an invalid close code.
            if (code == QWebSocketProtocol::CloseCodeProtocolError &&
                raw->closeReason().startsWith(QLatin1String("Invalid close code"))) {
                end(QStringLiteral("The gateway closed the connection with a close code this "
                                   "client does not know (such as 1012, service restart)"),
                    true);
                return;
            }
            QString text = QStringLiteral("The connection closed with code %1").arg(int(code));
            if (!raw->closeReason().isEmpty()) {
                text += QStringLiteral(": ") + raw->closeReason();
            }
            end(text,
                code == QWebSocketProtocol::CloseCodeNormal ||
                    code == QWebSocketProtocol::CloseCodeGoingAway);
        });
    }

    ~Connection() {
        // The socket may still be inside one of its own signals; let it go from the event loop.
        socket.release()->deleteLater();
    }

    void open(const QUrl& url) {
        socket->open(url);
        // Qt answers every ping with a pong on its own. A gateway that floods pings and reads
        // nothing would grow the unsent pongs without end: check what waits to be sent after
        // Qt has handled each read (its own handler is queued too, and was connected first).
        if (auto* transport = socket->findChild<QAbstractSocket*>()) {
            QObject::connect(
                transport,
                &QIODevice::readyRead,
                &context,
                [this] {
                    if (socket->bytesToWrite() > limits.maxUnsentBytes) {
                        fail(QStringLiteral("The gateway does not read what this client sends "
                                            "(%1 bytes wait to be sent)")
                                 .arg(socket->bytesToWrite()));
                    }
                },
                Qt::QueuedConnection);
        }
    }

    // Sends one binary message; before the socket is open it waits in the outbox. An error
    // text when the message cannot be sent.
    std::optional<QString> send(const QByteArray& bytes) {
        switch (socket->state()) {
        case QAbstractSocket::ConnectedState:
            if (socket->sendBinaryMessage(bytes) != bytes.size()) {
                return socket->errorString();
            }
            return std::nullopt;
        case QAbstractSocket::HostLookupState:
        case QAbstractSocket::ConnectingState:
            outbox.append(bytes);
            return std::nullopt;
        default:
            return QStringLiteral("The connection is not open");
        }
    }

    void flushOutbox() {
        for (const auto& bytes : std::exchange(outbox, {})) {
            if (socket->sendBinaryMessage(bytes) != bytes.size()) {
                qCWarning(lcGateway, "Send error: %s", qPrintable(socket->errorString()));
            }
        }
    }

    // The next message or the end, for the receive loop; keeps the backlog's count.
    QCoro::Task<std::optional<Incoming>> next(CancellationToken token) {
        auto incoming = co_await inbox.next(token);
        if (incoming && incoming->kind == Kind::Message) {
            queuedBytes -= incoming->bytes.size();
        }
        co_return incoming;
    }

    void receive(QByteArray bytes) {
        if (ended) {
            return;
        }
        if (inbox.size() >= limits.maxQueuedMessages ||
            queuedBytes + bytes.size() > limits.maxQueuedBytes) {
            fail(QStringLiteral("The gateway sends more than this client can read"));
            return;
        }
        queuedBytes += bytes.size();
        inbox.push({Kind::Message, std::move(bytes), {}});
    }

    // Ends the connection from this side: the reason goes to the receive loop, the socket and
    // everything it holds are dropped at once.
    void fail(const QString& reason) {
        end(reason);
        socket->abort();
    }

    // The receive loop hears of the first end only.
    void end(const QString& reason, bool orderly = false) {
        if (ended) {
            return;
        }
        ended = true;
        inbox.push({Kind::Closed, {}, reason, orderly});
    }

    const Limits limits;
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
    // Owns the signal connections above: they end with the Connection, not with the socket.
    QObject context;
    AsyncQueue<Incoming> inbox;
    qint64 queuedBytes = 0;
    QList<QByteArray> outbox;
    bool wasOpen = false;
    bool ended = false;
    QString tlsErrors;
    // The id of the handshake this connection sent, until it is answered: only that answer
    // can accept or refuse the connection.
    std::optional<QString> handshakeId;
    // One handshake per connection: later challenges are not signed.
    bool challengeAnswered = false;
    bool repeatedChallengeLogged = false;
    // The reason of the gateway's "shutdown" event, when it sent one.
    std::optional<QString> shutdownReason;
};

GatewayClient::GatewayClient(Clock& clock, DeviceIdentity identity, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_identity(std::move(identity))
    , m_displayName(DeviceIdentity::displayName()) {}

void GatewayClient::setLimits(const Limits& limits) {
    m_limits = limits;
}

GatewayClient::~GatewayClient() {
    m_lifetime.cancel();
    m_isShutdown = true;
    cleanup();
}

void GatewayClient::setState(const ConnectionState& state) {
    if (state == m_state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

void GatewayClient::connect(const GatewayConfig& config) {
    m_isShutdown = false;
    cleanup();
    // While pairing is pending, retries keep showing the pairing request.
    if (m_state.kind != ConnectionState::Kind::PairingRequired) {
        setState(ConnectionState::connecting());
    }
    m_activeConfig = config;
    m_challengeNonce.reset();

    const auto url = parseGatewayUrl(config.url);
    if (!url) {
        qCWarning(lcGateway, "Invalid URL: %s", qPrintable(config.url));
        setState(ConnectionState::disconnected());
        return;
    }

    qCInfo(lcGateway, "Connecting to %s...", qPrintable(url->toString()));
    auto connection = std::make_shared<Connection>(m_limits);
    m_connection = connection;
    connection->open(*url);
    qCDebug(lcGateway, "WebSocket resumed, starting receive loop");
    m_receiveTask.start([this, connection, config](CancellationToken token) {
        return receiveLoop(connection, config, token);
    });
}

void GatewayClient::disconnect() {
    m_isShutdown = true;
    cleanup();
    setState(ConnectionState::disconnected());
    m_reconnectDelay = 1s;
}

void GatewayClient::cleanup() {
    m_healthTask.cancel();
    m_receiveTask.cancel();
    m_reconnectTask.cancel();
    if (auto connection = std::exchange(m_connection, nullptr)) {
        if (connection->socket->state() == QAbstractSocket::ConnectedState) {
            connection->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        } else {
            connection->socket->abort();
        }
    }
    m_challengeNonce.reset();
    const auto pending = std::exchange(m_pendingRequests, {});
    if (!pending.isEmpty()) {
        const Result<InboundFrame> cancelled(GatewayError::cancelled());
        for (const auto& request : pending) {
            request->resolve(cancelled);
        }
    }
}

QCoro::Task<> GatewayClient::receiveLoop(std::shared_ptr<Connection> connection,
                                         GatewayConfig config,
                                         CancellationToken token) {
    QString failure;
    bool orderly = false;
    while (!token.isCancelled()) {
        auto incoming = co_await connection->next(token);
        if (!incoming || token.isCancelled()) {
            co_return;
        }
        if (incoming->kind == Connection::Kind::Closed) {
            // After the gateway announced its shutdown, the end is that shutdown, however the
            // socket closed.
            orderly = incoming->orderly || connection->shutdownReason;
            failure =
                connection->shutdownReason
                    ? QStringLiteral("The gateway shut down (%1)").arg(*connection->shutdownReason)
                    : incoming->reason;
            break;
        }
        auto frame = InboundFrame::decode(incoming->bytes);
        if (!frame) {
            // A frame we cannot read ends the connection like a broken socket.
            failure = frame.error().message;
            connection->fail(failure);
            break;
        }
        handleFrame(*connection, *frame, config);
    }
    if (token.isCancelled() || m_isShutdown) {
        co_return;
    }
    if (orderly) {
        qCInfo(lcGateway, "Connection closed: %s", qPrintable(failure));
    } else {
        qCWarning(lcGateway, "Receive error: %s", qPrintable(failure));
    }
    m_lastConnectionError = failure;
    Q_EMIT connectionLost(failure);
    switch (m_state.kind) {
    case ConnectionState::Kind::AuthFailed:
        // Retrying would be refused the same way; a new connect() starts over.
        break;
    case ConnectionState::Kind::PairingRequired:
        scheduleReconnect(config);
        break;
    default:
        setState(ConnectionState::disconnected());
        scheduleReconnect(config);
        break;
    }
}

void GatewayClient::handleFrame(Connection& connection,
                                const InboundFrame& frame,
                                const GatewayConfig& config) {
    if (frame.type == QLatin1String("res")) {
        handleResponse(connection, frame);
        return;
    }
    if (frame.type != QLatin1String("event") || !frame.event) {
        return;
    }
    const QString& event = *frame.event;
    if (event == QLatin1String("connect.challenge")) {
        // One signed handshake per connection: signing every nonce a peer sends would hand it
        // as many signatures as it asks for.
        if (connection.challengeAnswered) {
            if (!std::exchange(connection.repeatedChallengeLogged, true)) {
                qCWarning(lcGateway, "Ignoring another challenge on a connection that has one");
            }
            return;
        }
        connection.challengeAnswered = true;
        if (const auto nonce = stringAt(frame.payload, QStringLiteral("nonce"))) {
            m_challengeNonce = *nonce;
        }
        qCDebug(lcGateway, "Got challenge, sending handshake");
        sendHandshake(connection, config);
    } else if (event == QLatin1String("shutdown")) {
        // The gateway closes every connection next; that close is its orderly end.
        connection.shutdownReason = stringAt(frame.payload, QStringLiteral("reason"))
                                        .value_or(QStringLiteral("no reason given"));
        qCInfo(
            lcGateway, "The gateway is shutting down: %s", qPrintable(*connection.shutdownReason));
    } else if (event == QLatin1String("device.pair.resolved")) {
        handlePairResolved(frame);
    } else if (event == QLatin1String("agent")) {
        if (frame.payload) {
            handleAgentEvent(*frame.payload);
        }
    }
}

void GatewayClient::handleResponse(Connection& connection, const InboundFrame& frame) {
    // Only answers to what this connection sent count: its handshake, or a waiting request.
    // Anything else, whatever it says, changes nothing.
    const bool answersHandshake = frame.id && connection.handshakeId == frame.id;
    const PendingRequest pending = frame.id ? m_pendingRequests.take(*frame.id) : nullptr;
    if (!answersHandshake && !pending) {
        qCDebug(lcGateway,
                "Ignoring a response to no request of this connection (id %s)",
                qPrintable(frame.id.value_or(QStringLiteral("none"))));
        return;
    }
    if (answersHandshake) {
        connection.handshakeId.reset();
    }
    // A response that settles the connection's fate ends here, after answering its request.
    bool stop = false;
    if (frame.ok != true && frame.error) {
        const QString code = frame.error->code.value_or(QString());
        const std::optional<QString>& message = frame.error->message;
        if (code == QLatin1String("NOT_PAIRED")) {
            const auto detailCode = stringAt(frame.error->details, QStringLiteral("code"));
            const auto requestId = stringAt(frame.error->details, QStringLiteral("requestId"));
            if (detailCode == QLatin1String("DEVICE_IDENTITY_REQUIRED")) {
                qCWarning(lcGateway, "Gateway requires device identity but none was sent");
                setState(ConnectionState::authFailed(QStringLiteral("Device identity required")));
            } else if (requestId) {
                qCInfo(lcGateway, "Pairing required, requestId: %s", qPrintable(*requestId));
                setState(ConnectionState::pairingRequired(*requestId));
                stop = true;
            } else {
                setState(ConnectionState::authFailed(QStringLiteral("Pairing required")));
            }
        } else if (code == QLatin1String("AUTH_FAILED") || code == QLatin1String("UNAUTHORIZED")) {
            qCWarning(lcGateway,
                      "Auth failed: %s",
                      qPrintable(message.value_or(QStringLiteral("unknown"))));
            setState(ConnectionState::authFailed(
                message.value_or(QStringLiteral("Authentication failed"))));
            stop = true;
        } else if (answersHandshake && code == QLatin1String("UNAVAILABLE")) {
            // A gateway that is still starting answers the handshake so ("gateway starting;
            // retry shortly"): not a refusal. This connection ends and the next attempt follows
            // with the usual back-off.
            const QString reason = QStringLiteral("The gateway is not ready: %1")
                                       .arg(message.value_or(QStringLiteral("unavailable")));
            qCInfo(lcGateway, "%s", qPrintable(reason));
            connection.fail(reason);
            stop = true;
        } else {
            qCWarning(lcGateway,
                      "RPC error: %s",
                      qPrintable(message.value_or(QStringLiteral("unknown"))));
            if (answersHandshake && m_state.kind == ConnectionState::Kind::Connecting) {
                // An error answer to the handshake is its refusal.
                setState(ConnectionState::authFailed(
                    message.value_or(QStringLiteral("Connection failed"))));
                stop = true;
            }
        }
    }

    if (pending) {
        pending->resolve(frame);
    }
    if (!answersHandshake || stop || !frame.payload ||
        !frame.payload->contains(QStringLiteral("server"))) {
        return;
    }

    // The handshake was accepted. Keep what the gateway chose before anyone hears of it.
    m_protocol = int(frame.payload->value(QStringLiteral("protocol")).toInt().value_or(0));
    m_serverVersion =
        stringAt(frame.payload->value(QStringLiteral("server")).toMap(), QStringLiteral("version"))
            .value_or(QString());
    setState(ConnectionState::connected());
    m_reconnectDelay = 1s;
    startHealthCheck();
    qCInfo(lcGateway, "Connected to gateway");
}

void GatewayClient::sendHandshake(Connection& connection, const GatewayConfig& config) {
    JsonList scopes;
    for (const auto& scope : kScopes) {
        scopes.append(scope);
    }
    JsonMap params{
        {QStringLiteral("minProtocol"), kMinProtocol},
        {QStringLiteral("maxProtocol"), kMaxProtocol},
        {QStringLiteral("client"),
         JsonMap{{QStringLiteral("id"), kClientId},
                 {QStringLiteral("version"), kClientVersion},
                 {QStringLiteral("platform"), kClientPlatform},
                 {QStringLiteral("mode"), kClientMode},
                 {QStringLiteral("displayName"), m_displayName}}},
        // The gateway sends agent (tool) events only to clients that ask for them.
        {QStringLiteral("caps"), JsonList{QStringLiteral("tool-events")}},
        {QStringLiteral("role"), kRole},
        {QStringLiteral("scopes"), scopes},
        {QStringLiteral("auth"), JsonMap{{QStringLiteral("token"), config.token}}},
    };
    if (m_challengeNonce) {
        const DeviceAuth proof = m_identity.sign(*m_challengeNonce,
                                                 kClientId,
                                                 kClientMode,
                                                 kRole,
                                                 kScopes,
                                                 config.token,
                                                 m_clock.nowMs());
        auto device = jsonMapFromObject(proof.toJson());
        if (device) {
            params.insert(QStringLiteral("device"), std::move(device).value());
        }
    }
    const RequestFrame frame = RequestFrame::make(QStringLiteral("connect"), std::move(params));
    connection.handshakeId = frame.id;
    sendRaw(frame);
}

void GatewayClient::handlePairResolved(const InboundFrame& frame) {
    const auto decision = stringAt(frame.payload, QStringLiteral("decision"));
    if (!decision) {
        return;
    }
    // The gateway tells every operator connection about every device's pairing (silent
    // approvals of other local devices included). Only our own pending request concerns us:
    // acting on another device's approval would drop this connection and its waiting
    // requests, and on another device's rejection would show a refusal that never happened.
    const auto requestId = stringAt(frame.payload, QStringLiteral("requestId"));
    if (m_state.kind != ConnectionState::Kind::PairingRequired ||
        (requestId && *requestId != m_state.requestId())) {
        qCDebug(lcGateway,
                "Ignoring pairing decision for request %s",
                qPrintable(requestId.value_or(QStringLiteral("(none)"))));
        return;
    }
    if (*decision == QLatin1String("approved")) {
        qCInfo(lcGateway, "Device pairing approved, reconnecting...");
        if (m_activeConfig) {
            // Replaces this connection; the receive loop handling this frame ends after it.
            const GatewayConfig config = *m_activeConfig;
            cleanup();
            connect(config);
        }
        return;
    }
    qCWarning(lcGateway, "Device pairing rejected");
    setState(ConnectionState::authFailed(QStringLiteral("Device pairing was rejected")));
}

void GatewayClient::handleAgentEvent(const JsonMap& payload) {
    const auto event = AgentEvent::parse(payload);
    if (!event || !m_agentEventHandler) {
        return;
    }
    // The handler may replace itself while it runs.
    const AgentEventHandler handler = m_agentEventHandler;
    handler(*event);
}

void GatewayClient::onAgentEvent(AgentEventHandler handler) {
    m_agentEventHandler = std::move(handler);
}

void GatewayClient::sendRaw(const RequestFrame& frame) {
    if (!m_connection) {
        return;
    }
    qCDebug(lcGateway, "Sending %s %s", qPrintable(frame.method), qPrintable(frame.id));
    if (const auto error = m_connection->send(frame.encode())) {
        qCWarning(lcGateway, "Send error: %s", qPrintable(*error));
    }
}

void GatewayClient::startHealthCheck() {
    m_healthTask.start([this](CancellationToken token) { return healthLoop(token); });
}

QCoro::Task<> GatewayClient::healthLoop(CancellationToken token) {
    while (true) {
        co_await m_clock.sleep(kHealthInterval, token);
        if (token.isCancelled()) {
            co_return;
        }
        auto result = co_await call(QStringLiteral("health"));
        if (token.isCancelled()) {
            co_return;
        }
        if (!result) {
            qCDebug(lcGateway, "Health check failed: %s", qPrintable(result.error().message));
        }
    }
}

void GatewayClient::scheduleReconnect(const GatewayConfig& config) {
    if (m_isShutdown) {
        return;
    }
    const Clock::Duration delay = m_reconnectDelay;
    m_reconnectDelay = std::min(2 * delay, kMaxReconnectDelay);
    m_reconnectTask.start([this, delay, config](CancellationToken token) {
        return reconnectAfter(delay, config, token);
    });
}

QCoro::Task<> GatewayClient::reconnectAfter(Clock::Duration delay,
                                            GatewayConfig config,
                                            CancellationToken token) {
    qCInfo(lcGateway, "Reconnecting in %fs...", seconds(delay));
    co_await m_clock.sleep(delay, token);
    if (token.isCancelled() || m_isShutdown) {
        co_return;
    }
    cleanup();
    connect(config);
}

QCoro::Task<bool> GatewayClient::waitForConnection(Clock::Duration limit, CancellationToken token) {
    if (m_state.kind == ConnectionState::Kind::Connected) {
        co_return true;
    }
    auto settled = Completion<bool>::create();
    const QMetaObject::Connection watch = QObject::connect(
        this, &GatewayClient::stateChanged, this, [settled](const ConnectionState& state) {
            if (state.kind == ConnectionState::Kind::Connected) {
                settled->resolve(true);
            }
        });
    const CancelRegistration onCancel = token.onCancel([settled] { settled->resolve(false); });
    const CancelRegistration onDestroy =
        m_lifetime.token().onCancel([settled] { settled->resolve(false); });
    TaskHandle timer;
    timer.start([this, limit, settled](CancellationToken timerToken) -> QCoro::Task<> {
        const SleepResult slept = co_await m_clock.sleep(limit, timerToken);
        if (slept == SleepResult::Elapsed) {
            settled->resolve(false);
        }
    });
    const bool connected = co_await settled->wait();
    timer.cancel();
    QObject::disconnect(watch);
    co_return connected;
}

QCoro::Task<Result<InboundFrame>> GatewayClient::call(QString method, JsonMap params) {
    const RequestFrame frame = RequestFrame::make(std::move(method), std::move(params));
    auto pending = Completion<Result<InboundFrame>>::create();
    // The entry exists before the frame leaves, so even an instant answer finds it.
    m_pendingRequests.insert(frame.id, pending);
    sendRaw(frame);

    Result<InboundFrame> response = co_await pending->wait();
    if (!response) {
        co_return response.error();
    }
    if (response->error && response->ok != true) {
        co_return GatewayError::rpc(
            frame.method, response->error->message.value_or(QStringLiteral("Unknown error")));
    }
    co_return response;
}

namespace {

// The "agent" request's parameters. Optional texts go only when they are not empty.
JsonMap agentParams(const AgentMessage& message, bool sendEcho) {
    JsonMap params{
        {QStringLiteral("message"), message.message},
        {QStringLiteral("sessionKey"), message.sessionKey},
        {QStringLiteral("thinking"), message.thinking},
        {QStringLiteral("deliver"), message.deliver},
        {QStringLiteral("channel"), message.channel},
        {QStringLiteral("idempotencyKey"),
         message.idempotencyKey.isEmpty() ? newUuid() : message.idempotencyKey},
    };
    const auto given = [](const std::optional<QString>& text) { return text && !text->isEmpty(); };
    if (given(message.to)) {
        params.insert(QStringLiteral("to"), *message.to);
    }
    if (sendEcho) {
        params.insert(QStringLiteral("echo"), message.echo);
        if (given(message.echoMessage)) {
            params.insert(QStringLiteral("echoMessage"), *message.echoMessage);
        }
        if (message.echoIdentity) {
            JsonMap identity;
            if (message.echoIdentity->name) {
                identity.insert(QStringLiteral("name"), *message.echoIdentity->name);
            }
            if (message.echoIdentity->avatarUrl) {
                identity.insert(QStringLiteral("avatarUrl"), *message.echoIdentity->avatarUrl);
            }
            if (!identity.isEmpty()) {
                params.insert(QStringLiteral("echoIdentity"), identity);
            }
        }
    }
    if (!message.files.isEmpty()) {
        JsonList attachments;
        for (const auto& file : message.files) {
            attachments.append(JsonMap{{QStringLiteral("fileName"), file.name},
                                       {QStringLiteral("mimeType"), file.mimeType},
                                       {QStringLiteral("content"), file.base64}});
        }
        params.insert(QStringLiteral("attachments"), attachments);
    }
    if (given(message.extraSystemPrompt)) {
        params.insert(QStringLiteral("extraSystemPrompt"), *message.extraSystemPrompt);
    }

    return params;
}

} // namespace

QCoro::Task<Result<QString>> GatewayClient::sendAgent(AgentMessage message) {
    // Protocol 4 closed the "agent" schema: the echo keys would get the request refused.
    const bool sendEcho = m_protocol < kFirstProtocolWithoutEcho;
    JsonMap params = agentParams(message, sendEcho);

    // The gateway may answer twice under this id (accepted, then final); the run id comes with
    // the first answer and the second finds no one waiting.
    auto response = co_await call(QStringLiteral("agent"), std::move(params));
    if (!response) {
        co_return response.error();
    }
    const auto runId = stringAt(response->payload, QStringLiteral("runId"));
    if (!runId) {
        co_return GatewayError::missingField(QStringLiteral("runId"));
    }
    co_return *runId;
}

namespace {

// The end of a finished wait; nothing when the wait ran out while the run goes on.
std::optional<Result<AgentRunResult>> readAgentWait(const std::optional<JsonMap>& payload) {
    const QString status =
        stringAt(payload, QStringLiteral("status")).value_or(QStringLiteral("unknown"));
    // The gateway reports a failed run as a successful wait with status "error".
    if (status == QLatin1String("error")) {
        return GatewayError::agentFailed(stringAt(payload, QStringLiteral("error"))
                                             .value_or(QStringLiteral("Agent run failed")));
    }
    // "timeout": the wait ran out while the run goes on.
    if (status == QLatin1String("timeout")) {
        return std::nullopt;
    }
    // The reply is "summary" where the gateway gives one, else the run's terminal reply.
    auto summary = stringAt(payload, QStringLiteral("summary"));
    if (!summary && payload) {
        summary = stringAt(payload->value(QStringLiteral("terminalReply")).toMap(),
                           QStringLiteral("text"));
    }
    return AgentRunResult{summary.value_or(QString()), status};
}

JsonMap agentWaitParams(const QString& runId, qint64 timeoutMs) {
    return JsonMap{{QStringLiteral("runId"), runId}, {QStringLiteral("timeoutMs"), timeoutMs}};
}

} // namespace

QCoro::Task<Result<AgentRunResult>>
GatewayClient::waitForAgent(QString runId, qint64 timeoutMs, CancellationToken token) {
    const CancellationToken alive = m_lifetime.token();
    while (true) {
        auto response =
            co_await call(QStringLiteral("agent.wait"), agentWaitParams(runId, timeoutMs));
        if (!response) {
            co_return response.error();
        }
        if (auto finished = readAgentWait(response->payload)) {
            co_return std::move(*finished);
        }
        // The run goes on: wait again, unless the caller or the client has gone.
        if (token.isCancelled() || alive.isCancelled()) {
            co_return GatewayError::cancelled();
        }
    }
}

QCoro::Task<Result<InboundFrame>> GatewayClient::chatHistory(QString sessionKey, qint64 limit) {
    return call(
        QStringLiteral("chat.history"),
        JsonMap{{QStringLiteral("sessionKey"), sessionKey}, {QStringLiteral("limit"), limit}});
}

} // namespace wispen
