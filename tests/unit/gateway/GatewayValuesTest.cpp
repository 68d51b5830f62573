#include "gateway/ConnectionState.h"
#include "gateway/GatewayError.h"

#include <gtest/gtest.h>

using namespace wispen;

TEST(ConnectionState, EqualOnlyWithTheSameCaseAndText) {
    EXPECT_EQ(ConnectionState::authFailed("a"), ConnectionState::authFailed("a"));
    EXPECT_NE(ConnectionState::authFailed("a"), ConnectionState::authFailed("b"));
    EXPECT_NE(ConnectionState::authFailed("a"), ConnectionState::pairingRequired("a"));
    EXPECT_EQ(ConnectionState(), ConnectionState::disconnected());
    EXPECT_NE(ConnectionState::connecting(), ConnectionState::connected());
}

TEST(GatewayError, Texts) {
    EXPECT_EQ(GatewayError::rpc("agent", "boom").message, "RPC agent failed: boom");
    EXPECT_EQ(GatewayError::missingField("runId").message, "Missing field: runId");
    EXPECT_NE(GatewayError::rpc("a", "b").code, GatewayError::missingField("a").code);
}
