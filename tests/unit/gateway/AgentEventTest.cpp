#include "gateway/AgentEvent.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

JsonMap payload(const char* json) {
    return jsonMapFromObject(QJsonDocument::fromJson(json).object()).value();
}

} // namespace

TEST(AgentEvent, ParsesProgressFromAgentEvents) {
    struct Row {
        const char* name;
        const char* payload;
        std::optional<AgentEvent> expected;
    };
    const Row rows[] = {
        {"tool start keeps only string args",
         R"({"stream":"tool","data":{"phase":"start","name":"read","args":{"path":"/a","limit":5,"deep":{"x":"y"}}}})",
         AgentEvent::toolStarted("read", {{"path", "/a"}})},
        {"tool start without args",
         R"({"stream":"tool","data":{"phase":"start","name":"exec"}})",
         AgentEvent::toolStarted("exec", {})},
        {"tool start with args that are not a map",
         R"({"stream":"tool","data":{"phase":"start","name":"exec","args":["ls"]}})",
         AgentEvent::toolStarted("exec", {})},
        {"tool result with error",
         R"({"stream":"tool","data":{"phase":"result","name":"read","isError":true}})",
         AgentEvent::toolResult("read", true)},
        {"isError as the string true is not an error",
         R"({"stream":"tool","data":{"phase":"result","name":"read","isError":"true"}})",
         AgentEvent::toolResult("read", false)},
        {"isError as 1 is not an error",
         R"({"stream":"tool","data":{"phase":"result","name":"read","isError":1}})",
         AgentEvent::toolResult("read", false)},
        {"lifecycle end with summary",
         R"({"stream":"lifecycle","data":{"phase":"end","summary":"done"}})",
         AgentEvent::lifecycleEnd("done")},
        {"lifecycle end without summary",
         R"({"stream":"lifecycle","data":{"phase":"end","terminalReply":{"text":"hi"}}})",
         AgentEvent::lifecycleEnd("")},
        {"lifecycle error with text",
         R"({"stream":"lifecycle","data":{"phase":"error","error":"model down"}})",
         AgentEvent::lifecycleError("model down")},
        {"lifecycle error without text",
         R"({"stream":"lifecycle","data":{"phase":"error","error":7}})",
         AgentEvent::lifecycleError("Unknown error")},
        {"tool without name", R"({"stream":"tool","data":{"phase":"start","args":{}}})", {}},
        {"tool with numeric name", R"({"stream":"tool","data":{"phase":"result","name":3}})", {}},
        {"unknown tool phase", R"({"stream":"tool","data":{"phase":"update","name":"read"}})", {}},
        {"lifecycle start", R"({"stream":"lifecycle","data":{"phase":"start"}})", {}},
        {"assistant text so far",
         R"({"stream":"assistant","data":{"text":"Hello wor","delta":"wor"}})",
         AgentEvent::assistantText("Hello wor")},
        {"assistant without text", R"({"stream":"assistant","data":{"delta":"x"}})", {}},
        {"assistant text not a string", R"({"stream":"assistant","data":{"text":5}})", {}},
        {"no phase", R"({"stream":"lifecycle","data":{"summary":"x"}})", {}},
        {"data not a map", R"({"stream":"lifecycle","data":"end"})", {}},
        {"no stream", R"({"data":{"phase":"end"}})", {}},
        {"stream not a string", R"({"stream":1,"data":{"phase":"end"}})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AgentEvent::parse(payload(row.payload)), row.expected);
    }
}
