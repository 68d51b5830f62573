// GatewayClient against the real OpenClaw gateway and the fake model the peer fixture starts.
#include "Await.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "PeerEnvironment.h"
#include "gateway/GatewayClient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::LogCapture;
using wispen::test::ManualClock;
using wispen::test::PeerEnvironment;
using wispen::test::spinUntil;

namespace {

using State = ConnectionState;

// Runs the peer's approve command for one pairing request, without blocking the event loop.
bool approve(const PeerEnvironment& peer, const QString& requestId) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(peer.value("WISPEN_PEER_APPROVE"), {requestId});
    const bool finished = spinUntil([&] { return process.state() == QProcess::NotRunning; }, 120s);
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class GatewayClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer.isValid()) {
            GTEST_SKIP() << "WISPEN_PEER_ENV is not set: run through ctest -L peer";
        }
    }

    GatewayConfig mainGateway() const {
        return {peer.value("WISPEN_PEER_URL"), peer.value("WISPEN_PEER_TOKEN")};
    }

    PeerEnvironment peer = PeerEnvironment::fromEnvironment();
    // Stands still, but at today's date: the gateway checks the proof's signing time.
    ManualClock clock{std::chrono::system_clock::now()};
};

TEST_F(GatewayClientPeerTest, ConnectsWithProtocol4AndProbesHealth) {
    GatewayClient client(clock, DeviceIdentity::generate());
    LogCapture logs;
    client.connect(mainGateway());
    ASSERT_TRUE(spinUntil([&] { return client.state() == State::connected(); }, 60s))
        << qPrintable(client.state().description());
    EXPECT_EQ(client.protocol(), 4);
    EXPECT_FALSE(client.serverVersion().isEmpty());

    // The periodic probe: 30 s on, a "health" request goes out and does not fail.
    clock.advance(30s);
    ASSERT_TRUE(spinUntil([&] { return clock.pendingSleeps() == 1; }, 30s));
    EXPECT_TRUE(logs.messages("wispen.gateway").filter("Health check failed").isEmpty());
    EXPECT_EQ(client.state(), State::connected());

    // The same request, looked at directly.
    const auto health = test::awaitFor(client.call("health"), 30s);
    ASSERT_TRUE(health);
    ASSERT_TRUE(health->ok()) << qPrintable(health->error().message);
    EXPECT_EQ(health->value().payload->value("ok").toBool(), true);
}

TEST_F(GatewayClientPeerTest, WrongTokenFailsWithTheGatewaysTextAndNoRetry) {
    GatewayClient client(clock, DeviceIdentity::generate());
    LogCapture logs;
    GatewayConfig config = mainGateway();
    config.token = "not-the-token";
    client.connect(config);
    ASSERT_TRUE(spinUntil([&] { return client.state().kind == State::Kind::AuthFailed; }, 60s))
        << qPrintable(client.state().description());
    EXPECT_TRUE(client.state().text.contains("gateway token mismatch"))
        << qPrintable(client.state().text);

    // The gateway closes the socket; the client keeps its state and schedules nothing.
    ASSERT_TRUE(spinUntil(
        [&] { return !logs.messages("wispen.gateway").filter("Receive error").isEmpty(); }, 30s));
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(clock.pendingSleeps(), 0);
    EXPECT_TRUE(logs.messages("wispen.gateway").filter("Reconnecting").isEmpty());
    EXPECT_TRUE(client.state().text.contains("gateway token mismatch"));
}

TEST_F(GatewayClientPeerTest, NewDeviceIsPairedOnceApprovedAndReconnectsByItself) {
    if (peer.value("WISPEN_PEER_PAIRING_URL").isEmpty()) {
        GTEST_SKIP() << "the pairing gateway is not running";
    }
    // Real time here: the client's own back-off brings it back once the device is approved.
    SystemClock systemClock;
    GatewayClient client(systemClock, DeviceIdentity::generate());
    QList<State> states;
    QObject::connect(
        &client, &GatewayClient::stateChanged, [&](const State& s) { states.append(s); });
    client.connect(
        {peer.value("WISPEN_PEER_PAIRING_URL"), peer.value("WISPEN_PEER_PAIRING_TOKEN")});
    ASSERT_TRUE(spinUntil([&] { return client.state().kind == State::Kind::PairingRequired; }, 60s))
        << qPrintable(client.state().description());
    const QString requestId = client.state().requestId();
    EXPECT_FALSE(requestId.isEmpty());

    ASSERT_TRUE(approve(peer, requestId));
    ASSERT_TRUE(spinUntil([&] { return client.state() == State::connected(); }, 90s))
        << qPrintable(client.state().description());
    // From the pairing request on, retries never showed "connecting".
    const auto pairing = states.indexOf(State::pairingRequired(requestId));
    ASSERT_GE(pairing, 0);
    EXPECT_EQ(states.mid(pairing).count(State::connecting()), 0);
    EXPECT_EQ(states.last(), State::connected());
}

TEST_F(GatewayClientPeerTest, AgentRunWithAToolCallReportsProgressReplyAndHistory) {
    GatewayClient client(clock, DeviceIdentity::generate());
    client.connect(mainGateway());
    ASSERT_TRUE(spinUntil([&] { return client.state() == State::connected(); }, 60s))
        << qPrintable(client.state().description());

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString secret = "heron-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString notePath = folder.filePath("note.txt");
    {
        QFile note(notePath);
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write(QStringLiteral("The secret word is %1.\n").arg(secret).toUtf8());
    }

    QList<AgentEvent> events;
    client.onAgentEvent([&](const AgentEvent& event) { events.append(event); });

    const QString sessionKey =
        "agent:main:wispen-peer-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    AgentMessage message;
    message.message = "please read " + notePath;
    message.sessionKey = sessionKey;
    message.thinking = "low";
    // This gateway refuses delivery to an unconfigured channel on any session but "main".
    message.deliver = false;
    message.echo = true;
    message.channel = "slack";
    message.echoMessage = "echoed";
    message.echoIdentity = EchoIdentity{"Wispen", std::nullopt};
    message.extraSystemPrompt = "You were sent a dictated message.";
    const auto runId = test::awaitFor(client.sendAgent(message), 60s);
    ASSERT_TRUE(runId);
    ASSERT_TRUE(runId->ok()) << qPrintable(runId->error().message);
    EXPECT_FALSE(runId->value().isEmpty());

    const auto run = test::awaitFor(client.waitForAgent(runId->value(), 120000), 150s);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->ok()) << qPrintable(run->error().message);
    EXPECT_EQ(run->value().status, "ok");
    EXPECT_EQ(run->value().summary,
              QStringLiteral("Tool read returned: The secret word is %1.").arg(secret));

    // Progress came as agent events while the run went on.
    ASSERT_TRUE(spinUntil(
        [&] {
            return events.contains(AgentEvent::toolResult("read", false)) &&
                   std::any_of(events.begin(), events.end(), [](const AgentEvent& e) {
                       return e.kind == AgentEvent::Kind::LifecycleEnd;
                   });
        },
        30s));
    const auto started = std::find_if(events.begin(), events.end(), [](const AgentEvent& e) {
        return e.kind == AgentEvent::Kind::ToolStarted;
    });
    ASSERT_NE(started, events.end());
    EXPECT_EQ(started->name, "read");
    EXPECT_EQ(started->args.value("path"), notePath);
    EXPECT_LT(started - events.begin(), events.indexOf(AgentEvent::toolResult("read", false)));

    // The exchange is in the session's history: the user's text, then the reply.
    const auto history = test::awaitFor(client.chatHistory(sessionKey, 50), 30s);
    ASSERT_TRUE(history);
    ASSERT_TRUE(history->ok()) << qPrintable(history->error().message);
    const QJsonArray messages = history->value().payload->value("messages").toJson().toArray();
    const QByteArray dump = QJsonDocument(messages).toJson(QJsonDocument::Compact);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.first().toObject().value("role").toString(), "user");
    EXPECT_TRUE(messages.first().toObject().value("content").toString().contains(notePath))
        << dump.constData();
    EXPECT_TRUE(dump.contains(
        QStringLiteral("Tool read returned: The secret word is %1.").arg(secret).toUtf8()))
        << dump.constData();
}

} // namespace
