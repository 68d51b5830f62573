#include "welcome/GatewaySetupModel.h"

#include "Await.h"
#include "ManualClock.h"
#include "config/ConfigManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wispen;
using wispen::test::ManualClock;
using Phase = GatewaySetupModel::Phase;

namespace {

class GatewaySetupModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ManualClock clock;
    // config.json and the OpenClaw folder both in the scratch folder.
    ConfigManager config{clock, dir.path(), dir.path()};
    QList<GatewayConfig> attempts;
    QStringList clipboard;
    GatewaySetupModel setup{clock,
                            config,
                            [this](const GatewayConfig& gateway) { attempts << gateway; },
                            [this](const QString& text) { clipboard << text; }};
};

// The screen follows the client: what a launch-time attempt leads to, what an attempt the user
// started leads to, and the states that change nothing.
TEST_F(GatewaySetupModelTest, FollowsTheConnection) {
    // A launch with no gateway settles in the form without an error.
    setup.setConnectionState(ConnectionState::connecting());
    EXPECT_EQ(setup.phase(), Phase::Checking);
    setup.setConnectionState(ConnectionState::disconnected());
    EXPECT_EQ(setup.phase(), Phase::Form);
    // The form is left alone while the user types, except for a success.
    setup.setConnectionState(ConnectionState::pairingRequired(QStringLiteral("r1")));
    EXPECT_EQ(setup.phase(), Phase::Form);

    // An unreachable URL the user connects to: refused once; later failures keep that text.
    setup.setRemote(true);
    setup.setRemoteURL(QStringLiteral("wss://nowhere.example"));
    setup.connectRemote();
    EXPECT_EQ(setup.phase(), Phase::Connecting);
    setup.setConnectionState(ConnectionState::connecting());
    setup.setConnectionState(ConnectionState::disconnected());
    EXPECT_EQ(setup.phase(), Phase::Failed);
    EXPECT_EQ(setup.failureMessage(), GatewaySetupModel::kRefused);
    setup.setConnectionState(ConnectionState::connecting());
    setup.setConnectionState(ConnectionState::disconnected());
    EXPECT_EQ(setup.failureMessage(), GatewaySetupModel::kRefused);

    // Pairing: a new request id updates both commands; approval leads to connected, which stays.
    setup.setConnectionState(ConnectionState::pairingRequired(QStringLiteral("r1")));
    EXPECT_EQ(setup.phase(), Phase::PairingRequired);
    setup.setConnectionState(ConnectionState::pairingRequired(QStringLiteral("r2")));
    EXPECT_EQ(setup.cliCommand(), QStringLiteral("openclaw devices approve r2"));
    EXPECT_EQ(setup.agentCommand(), QStringLiteral("approve device pairing request r2"));
    setup.setConnectionState(ConnectionState::connected());
    EXPECT_EQ(setup.phase(), Phase::Connected);
    setup.setConnectionState(ConnectionState::authFailed(QStringLiteral("no")));
    setup.setConnectionState(ConnectionState::disconnected());
    EXPECT_EQ(setup.phase(), Phase::Connected);
}

TEST_F(GatewaySetupModelTest, ARefusalShowsTheGatewaysTextAndCancelReturnsToTheForm) {
    setup.retryLocal();
    setup.setConnectionState(
        ConnectionState::authFailed(QStringLiteral("Device pairing was rejected")));
    EXPECT_EQ(setup.phase(), Phase::Failed);
    EXPECT_EQ(setup.failureMessage(), QStringLiteral("Device pairing was rejected"));
    // After a refusal the user did not start anything: a disconnect is no refusal of theirs.
    setup.backToForm();
    setup.setConnectionState(ConnectionState::disconnected());
    EXPECT_EQ(setup.phase(), Phase::Form);

    // Cancel while connecting; the attempt still succeeding moves on.
    setup.retryLocal();
    setup.backToForm();
    EXPECT_EQ(setup.phase(), Phase::Form);
    setup.setConnectionState(ConnectionState::connected());
    EXPECT_EQ(setup.phase(), Phase::Connected);
}

// Retry writes the default local gateway; Connect writes the URL and token exactly as typed and
// connects with them. A blank URL cannot connect.
TEST_F(GatewaySetupModelTest, AttemptsWriteTheGatewayAndConnect) {
    setup.setRemote(true);
    setup.setRemoteURL(QStringLiteral("   "));
    EXPECT_FALSE(setup.canConnect());
    setup.connectRemote();
    EXPECT_TRUE(attempts.isEmpty());

    setup.setRemoteURL(QStringLiteral(" wss://gw.example "));
    setup.setRemoteToken(QStringLiteral("t "));
    setup.connectRemote();
    ASSERT_EQ(attempts.size(), 1);
    EXPECT_EQ(attempts.last().url, QStringLiteral(" wss://gw.example "));
    EXPECT_EQ(attempts.last().token, QStringLiteral("t "));
    config.invalidate();
    EXPECT_EQ(config.load().gateway.url, QStringLiteral(" wss://gw.example "));

    setup.retryLocal();
    ASSERT_EQ(attempts.size(), 2);
    EXPECT_EQ(attempts.last().url, QStringLiteral("ws://localhost:18789"));
    config.invalidate();
    EXPECT_EQ(config.load().gateway.url, QStringLiteral("ws://localhost:18789"));
}

// Copying marks the copied command for 2 s; copying the other one within that time moves the
// mark, and the first copy's timer does not clear it.
TEST_F(GatewaySetupModelTest, TheCopiedMarkFollowsTheLastCopy) {
    setup.retryLocal();
    setup.setConnectionState(ConnectionState::pairingRequired(QStringLiteral("abc")));
    setup.copyCommand(QStringLiteral("cli"));
    EXPECT_EQ(clipboard.last(), QStringLiteral("openclaw devices approve abc"));
    EXPECT_EQ(setup.copiedField(), QStringLiteral("cli"));
    clock.advance(std::chrono::milliseconds(1500));
    setup.copyCommand(QStringLiteral("agent"));
    EXPECT_EQ(clipboard.last(), QStringLiteral("approve device pairing request abc"));
    clock.advance(std::chrono::milliseconds(600));
    EXPECT_EQ(setup.copiedField(), QStringLiteral("agent"));
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(wispen::test::spinUntil([&] { return setup.copiedField().isEmpty(); }));
}

} // namespace
