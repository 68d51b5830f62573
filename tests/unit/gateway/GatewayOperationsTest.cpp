#include "Await.h"
#include "ManualClock.h"
#include "ScriptedGateway.h"
#include "gateway/GatewayClient.h"
#include "gateway/GatewayError.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::ManualClock;
using wispen::test::ScriptedGateway;
using wispen::test::spinUntil;

namespace {

// A connected client and its gateway, speaking the protocol the gateway reports.
class GatewayOperationsTest : public ::testing::Test {
protected:
    void connectWithProtocol(int protocol) {
        gateway.protocol = protocol;
        client.connect({gateway.url(), "t"});
        ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::connected(); }));
        ASSERT_EQ(client.protocol(), protocol);
    }

    void SetUp() override { connectWithProtocol(4); }

    // Waits for the n-th request with `method` and returns it (an empty object when none came).
    QJsonObject request(const QString& method, int n = 1) {
        const auto frame = gateway.waitForRequest(method, n);
        EXPECT_TRUE(frame) << qPrintable(method);
        return frame.value_or(QJsonObject{});
    }

    // Sends `message`, answers it with a run id and returns the request's params.
    QJsonObject sentParams(const AgentMessage& message) {
        const int n = gateway.requests("agent").size() + 1;
        auto runId = test::start(client.sendAgent(message));
        const QJsonObject frame = request("agent", n);
        gateway.reply(frame.value("id").toString(), {{"runId", "run-1"}, {"status", "accepted"}});
        EXPECT_TRUE(spinUntil([&] { return runId->has_value(); }));
        EXPECT_TRUE(runId->has_value() && (*runId)->ok());
        return frame.value("params").toObject();
    }

    // Answers the next agent.wait with `payload` and returns the wait's result.
    std::optional<Result<AgentRunResult>> waitWith(const QJsonObject& payload) {
        auto result = test::start(client.waitForAgent("run-1", 120000));
        const QJsonObject frame = request("agent.wait", gateway.requests("agent.wait").size() + 1);
        gateway.reply(frame.value("id").toString(), payload);
        spinUntil([&] { return result->has_value(); });
        return *result;
    }

    ManualClock clock;
    ScriptedGateway gateway;
    GatewayClient client{clock, DeviceIdentity::generate()};
};

AgentMessage plainMessage() {
    AgentMessage message;
    message.message = "hello";
    message.sessionKey = "main";
    message.thinking = "low";
    message.deliver = true;
    message.echo = true;
    message.channel = "slack";
    message.to = "";
    message.echoMessage = "";
    message.extraSystemPrompt = "";
    return message;
}

QStringList keysOf(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

TEST_F(GatewayOperationsTest, AgentOnProtocol3SendsExactlyTheSevenKeys) {
    connectWithProtocol(3);
    const QJsonObject params = sentParams(plainMessage());
    EXPECT_EQ(
        keysOf(params),
        (QStringList{
            "channel", "deliver", "echo", "idempotencyKey", "message", "sessionKey", "thinking"}));
    EXPECT_EQ(params.value("message").toString(), "hello");
    EXPECT_EQ(params.value("deliver"), QJsonValue(true));
    EXPECT_EQ(params.value("echo"), QJsonValue(true));
}

TEST_F(GatewayOperationsTest, AgentOptionalKeysAndEchoIdentity) {
    connectWithProtocol(3);
    struct Row {
        const char* name;
        std::optional<EchoIdentity> identity;
        std::optional<QJsonObject> expected;
    };
    const Row rows[] = {
        {"no identity", std::nullopt, std::nullopt},
        {"identity without members", EchoIdentity{}, std::nullopt},
        {"name only", EchoIdentity{"Wispen", std::nullopt}, QJsonObject{{"name", "Wispen"}}},
        {"empty avatar counts as given",
         EchoIdentity{std::nullopt, ""},
         QJsonObject{{"avatarUrl", ""}}},
        {"both",
         EchoIdentity{"W", "https://a/b.png"},
         QJsonObject{{"name", "W"}, {"avatarUrl", "https://a/b.png"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentMessage message = plainMessage();
        message.to = "#general";
        message.echoMessage = "echo me";
        message.extraSystemPrompt = "be brief";
        message.echoIdentity = row.identity;
        const QJsonObject params = sentParams(message);
        EXPECT_EQ(params.value("to").toString(), "#general");
        EXPECT_EQ(params.value("echoMessage").toString(), "echo me");
        EXPECT_EQ(params.value("extraSystemPrompt").toString(), "be brief");
        EXPECT_EQ(params.contains("echoIdentity"), row.expected.has_value());
        if (row.expected) {
            EXPECT_EQ(params.value("echoIdentity").toObject(), *row.expected);
        }
    }
}

TEST_F(GatewayOperationsTest, AgentOnProtocol4SendsNoEchoKeys) {
    AgentMessage message = plainMessage();
    message.echoMessage = "echo me";
    message.echoIdentity = EchoIdentity{"W", "x"};
    message.extraSystemPrompt = "be brief";
    const QJsonObject params = sentParams(message);
    EXPECT_EQ(keysOf(params),
              (QStringList{"channel",
                           "deliver",
                           "extraSystemPrompt",
                           "idempotencyKey",
                           "message",
                           "sessionKey",
                           "thinking"}));
}

TEST_F(GatewayOperationsTest, AgentAttachmentsKeepTheirOrderAndKeysAreFresh) {
    AgentMessage message = plainMessage();
    message.files = {{"screenshot.jpg", "image/jpeg", "/9j/AA=="}, {"b.png", "image/png", "iVBO"}};
    const QJsonObject first = sentParams(message);
    EXPECT_EQ(
        first.value("attachments").toArray(),
        (QJsonArray{
            QJsonObject{{"fileName", "screenshot.jpg"},
                        {"mimeType", "image/jpeg"},
                        {"content", "/9j/AA=="}},
            QJsonObject{{"fileName", "b.png"}, {"mimeType", "image/png"}, {"content", "iVBO"}}}));

    const QJsonObject second = sentParams(message);
    EXPECT_EQ(first.value("idempotencyKey").toString().size(), 36);
    EXPECT_NE(first.value("idempotencyKey"), second.value("idempotencyKey"));
}

TEST_F(GatewayOperationsTest, AgentAnsweredTwiceTakesTheFirstAndIgnoresTheSecond) {
    auto runId = test::start(client.sendAgent(plainMessage()));
    const QString id = request("agent").value("id").toString();
    gateway.reply(id, {{"runId", "run-7"}, {"status", "accepted"}});
    gateway.reply(id, {{"runId", "run-7"}, {"status", "ok"}, {"summary", "completed"}}, false);
    ASSERT_TRUE(spinUntil([&] { return runId->has_value(); }));
    ASSERT_TRUE((*runId)->ok());
    EXPECT_EQ((*runId)->value(), "run-7");

    // The connection goes on as before.
    auto history = test::start(client.chatHistory("main", 20));
    const QJsonObject frame = request("chat.history");
    EXPECT_EQ(frame.value("params").toObject(),
              (QJsonObject{{"sessionKey", "main"}, {"limit", 20}}));
    gateway.reply(frame.value("id").toString(), {{"messages", QJsonArray{}}});
    ASSERT_TRUE(spinUntil([&] { return history->has_value(); }));
    ASSERT_TRUE((*history)->ok());
    EXPECT_TRUE((*history)->value().payload->contains("messages"));
    EXPECT_EQ(client.state(), ConnectionState::connected());
}

TEST_F(GatewayOperationsTest, ResponsesWithOkAndErrorFlags) {
    struct Row {
        const char* name;
        QJsonObject response; // without "type" and "id"
        std::optional<QString> callError;
        std::optional<QString> agentError;
    };
    const Row rows[] = {
        {"ok true with an error object is a success",
         {{"ok", true},
          {"error", QJsonObject{{"message", "ignored"}}},
          {"payload", QJsonObject{{"runId", "r"}}}},
         std::nullopt,
         std::nullopt},
        {"ok false without an error object is returned",
         {{"ok", false}},
         std::nullopt,
         "Missing field: runId"},
        {"error without message",
         {{"ok", false}, {"error", QJsonObject{{"code", "X"}}}},
         "RPC agent failed: Unknown error",
         "RPC agent failed: Unknown error"},
        {"runId that is not a string",
         {{"ok", true}, {"payload", QJsonObject{{"runId", 5}}}},
         std::nullopt,
         "Missing field: runId"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = [&](int n) {
            QJsonObject frame = row.response;
            frame.insert("type", "res");
            frame.insert("id", request("agent", n).value("id").toString());
            gateway.sendFrame(frame);
        };
        const int n = gateway.requests("agent").size();
        auto call = test::start(client.call("agent"));
        answer(n + 1);
        ASSERT_TRUE(spinUntil([&] { return call->has_value(); }));
        EXPECT_EQ((*call)->ok(), !row.callError);
        if (row.callError && !(*call)->ok()) {
            EXPECT_EQ((*call)->error().message, *row.callError);
        }

        auto agent = test::start(client.sendAgent(plainMessage()));
        answer(n + 2);
        ASSERT_TRUE(spinUntil([&] { return agent->has_value(); }));
        EXPECT_EQ((*agent)->ok(), !row.agentError);
        if (row.agentError && !(*agent)->ok()) {
            EXPECT_EQ((*agent)->error().message, *row.agentError);
        }
    }
}

TEST_F(GatewayOperationsTest, WaitForAgentReadsTheRunsEnd) {
    struct Row {
        const char* name;
        QJsonObject payload;
        AgentRunResult expected;
    };
    const Row rows[] = {
        {"summary", {{"status", "ok"}, {"summary", "done"}}, {"done", "ok"}},
        {"terminal reply when there is no summary",
         {{"status", "ok"},
          {"terminalReply", QJsonObject{{"disposition", "visible"}, {"text", "Hi!"}}}},
         {"Hi!", "ok"}},
        {"summary wins over the terminal reply",
         {{"status", "ok"}, {"summary", "s"}, {"terminalReply", QJsonObject{{"text", "t"}}}},
         {"s", "ok"}},
        {"numeric status", {{"status", 3}, {"summary", "x"}}, {"x", "unknown"}},
        {"nothing", {}, {"", "unknown"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = waitWith(row.payload);
        ASSERT_TRUE(result && result->ok());
        EXPECT_EQ(result->value(), row.expected);
    }
    const QJsonObject params = gateway.requests("agent.wait").at(0).value("params").toObject();
    EXPECT_EQ(params, (QJsonObject{{"runId", "run-1"}, {"timeoutMs", 120000}}));
}

TEST_F(GatewayOperationsTest, WaitForAgentFailsOnAFailedRun) {
    auto result = waitWith({{"status", "error"}, {"error", "model unavailable"}});
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().message, "model unavailable");
    EXPECT_EQ(result->error().code, GatewayError::AgentFailed);

    result = waitWith({{"status", "error"}});
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().message, "Agent run failed");
}

TEST_F(GatewayOperationsTest, WaitForAgentWaitsAgainWhileTheRunGoesOn) {
    CancellationSource stop;
    auto result = test::start(client.waitForAgent("run-1", 1000, stop.token()));
    gateway.reply(request("agent.wait", 1).value("id").toString(),
                  {{"runId", "run-1"}, {"status", "timeout"}});
    gateway.reply(
        request("agent.wait", 2).value("id").toString(),
        {{"runId", "run-1"}, {"status", "ok"}, {"terminalReply", QJsonObject{{"text", "late"}}}});
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    ASSERT_TRUE((*result)->ok());
    EXPECT_EQ((*result)->value(), (AgentRunResult{"late", "ok"}));

    // The caller can stop waiting between waits.
    result = test::start(client.waitForAgent("run-1", 1000, stop.token()));
    stop.cancel();
    gateway.reply(request("agent.wait", 3).value("id").toString(), {{"status", "timeout"}});
    ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->error().code, GatewayError::Cancelled);
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(gateway.requests("agent.wait").size(), 3);
}

TEST_F(GatewayOperationsTest, AgentEventsReachTheHandlerInOrder) {
    QList<AgentEvent> events;
    client.onAgentEvent([&](const AgentEvent& event) { events.append(event); });
    const auto agentEvent = [&](const QJsonObject& payload) {
        gateway.sendEvent("agent", payload);
    };
    agentEvent(
        {{"runId", "r"},
         {"stream", "tool"},
         {"data",
          QJsonObject{
              {"phase", "start"}, {"name", "read"}, {"args", QJsonObject{{"path", "/tmp/a"}}}}}});
    agentEvent({{"stream", "assistant"}, {"data", QJsonObject{{"text", "Hel"}, {"delta", "Hel"}}}});
    agentEvent({{"stream", "tool"},
                {"data", QJsonObject{{"phase", "result"}, {"name", "read"}, {"isError", false}}}});
    gateway.sendFrame({{"type", "event"}, {"event", "agent"}}); // no payload
    agentEvent({{"stream", "lifecycle"}, {"data", QJsonObject{{"phase", "end"}}}});
    ASSERT_TRUE(spinUntil([&] { return events.size() == 4; }));
    EXPECT_EQ(events,
              (QList<AgentEvent>{AgentEvent::toolStarted("read", {{"path", "/tmp/a"}}),
                                 AgentEvent::assistantText("Hel"),
                                 AgentEvent::toolResult("read", false),
                                 AgentEvent::lifecycleEnd("")}));

    // Without a handler events are dropped.
    client.onAgentEvent(nullptr);
    agentEvent({{"stream", "lifecycle"}, {"data", QJsonObject{{"phase", "end"}}}});
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(events.size(), 4);
    EXPECT_EQ(client.state(), ConnectionState::connected());
}

} // namespace
