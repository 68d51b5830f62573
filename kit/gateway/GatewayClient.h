#pragma once

#include "async/Cancellation.h"
#include "async/Clock.h"
#include "async/Completion.h"
#include "async/Result.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"
#include "gateway/AgentEvent.h"
#include "gateway/AgentMessage.h"
#include "gateway/AgentRunResult.h"
#include "gateway/ConnectionState.h"
#include "gateway/InboundFrame.h"
#include "gateway/JsonValue.h"
#include "gateway/RequestFrame.h"
#include "identity/DeviceIdentity.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace wispen {

// The one WebSocket connection to the OpenClaw gateway: answers the gateway's challenge with a
// signed handshake, follows pairing, reconnects with a growing delay when the connection drops,
// probes the gateway every 30 seconds, and carries requests and agent events.
//
// It believes only answers to what it asked: a response counts when it carries the id of this
// connection's handshake or of a waiting request, and one challenge per connection is signed.
// What a gateway sends is bounded by Limits; a gateway that announces its shutdown and closes
// ends the connection in order (logged as information, not as an error).
//
// Main thread only. Operations interleave only where they await.
class GatewayClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(wispen::ConnectionState state READ state NOTIFY stateChanged)

public:
    using AgentEventHandler = std::function<void(const AgentEvent&)>;

    // How much of what the gateway sends one connection holds before it ends the connection
    // with the reason. The gateway itself accepts messages of up to 25 MiB.
    struct Limits {
        // One incoming frame or message (text is counted in characters).
        quint64 maxIncomingMessageBytes = 32 * 1024 * 1024;
        // Messages received but not yet handled.
        qint64 maxQueuedBytes = 64 * 1024 * 1024;
        std::size_t maxQueuedMessages = 16384;
        // Bytes waiting to be sent, the answers to the gateway's pings among them: beyond this
        // the gateway is not reading.
        qint64 maxUnsentBytes = 64 * 1024 * 1024;
    };

    GatewayClient(Clock& clock, DeviceIdentity identity, QObject* parent = nullptr);
    ~GatewayClient() override;
    Q_DISABLE_COPY_MOVE(GatewayClient)

    ConnectionState state() const { return m_state; }
    // The protocol version the gateway chose in the last accepted handshake; 0 before one.
    int protocol() const { return m_protocol; }
    // "server"."version" of the last accepted handshake; empty before one.
    QString serverVersion() const { return m_serverVersion; }
    // Why the last connection ended by itself (refused TLS certificate, dropped socket, gateway
    // shut down, oversized message, ...); empty before that happened.
    QString lastConnectionError() const { return m_lastConnectionError; }

    // For the connections opened from now on.
    void setLimits(const Limits& limits);

    // Opens a new connection (replacing the current one) and returns once its receive loop runs;
    // the handshake goes on by itself when the gateway sends its challenge.
    void connect(const GatewayConfig& config);
    // Closes the connection and stops reconnecting until the next connect().
    void disconnect();

    // Returns true once the state is connected (at once when it is), false when `limit` passes
    // first, `token` is cancelled or the client is destroyed.
    QCoro::Task<bool> waitForConnection(Clock::Duration limit, CancellationToken token = {});

    // Sends one request and waits for its answer, however long that takes. Fails with
    // GatewayError::rpc when the gateway answered with an error, and with GatewayError::cancelled
    // when the connection is closed or replaced first.
    QCoro::Task<Result<InboundFrame>> call(QString method, JsonMap params = {});

    // Sends a message to an agent; the run id.
    QCoro::Task<Result<QString>> sendAgent(AgentMessage message);
    // Waits until the run has ended. A wait the gateway gives up on ("timeout") while the run
    // goes on is made again, until `token` is cancelled.
    QCoro::Task<Result<AgentRunResult>>
    waitForAgent(QString runId, qint64 timeoutMs, CancellationToken token = {});
    QCoro::Task<Result<InboundFrame>> chatHistory(QString sessionKey, qint64 limit);

    // The one receiver of agent events, called while the event's frame is handled; none drops
    // them.
    void onAgentEvent(AgentEventHandler handler);

Q_SIGNALS:
    // Fires on every change of state(), and only then.
    void stateChanged(const wispen::ConnectionState& state);
    // A connection ended by itself (not by connect() or disconnect()); the reason is
    // lastConnectionError().
    void connectionLost(const QString& reason);

private:
    struct Connection;
    using PendingRequest = std::shared_ptr<Completion<Result<InboundFrame>>>;

    void setState(const ConnectionState& state);
    void cleanup();
    QCoro::Task<> receiveLoop(std::shared_ptr<Connection> connection,
                              GatewayConfig config,
                              CancellationToken token);
    void
    handleFrame(Connection& connection, const InboundFrame& frame, const GatewayConfig& config);
    void handleResponse(Connection& connection, const InboundFrame& frame);
    void sendHandshake(Connection& connection, const GatewayConfig& config);
    void handlePairResolved(const InboundFrame& frame);
    void handleAgentEvent(const JsonMap& payload);
    void sendRaw(const RequestFrame& frame);
    void startHealthCheck();
    QCoro::Task<> healthLoop(CancellationToken token);
    void scheduleReconnect(const GatewayConfig& config);
    QCoro::Task<>
    reconnectAfter(Clock::Duration delay, GatewayConfig config, CancellationToken token);

    Clock& m_clock;
    const DeviceIdentity m_identity;
    const QString m_displayName;

    std::shared_ptr<Connection> m_connection;
    QHash<QString, PendingRequest> m_pendingRequests;
    Clock::Duration m_reconnectDelay{std::chrono::seconds(1)};
    TaskHandle m_healthTask;
    TaskHandle m_receiveTask;
    TaskHandle m_reconnectTask;
    bool m_isShutdown = false;
    std::optional<QString> m_challengeNonce;
    AgentEventHandler m_agentEventHandler;
    ConnectionState m_state;
    std::optional<GatewayConfig> m_activeConfig;
    int m_protocol = 0;
    QString m_serverVersion;
    QString m_lastConnectionError;
    Limits m_limits;
    // Cancelled when the client is destroyed: coroutines check it after each await before
    // touching the client again.
    CancellationSource m_lifetime;
};

} // namespace wispen
