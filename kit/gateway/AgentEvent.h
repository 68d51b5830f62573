#pragma once

#include "gateway/JsonValue.h"

#include <QMap>
#include <QString>

#include <optional>

namespace wispen {

// Progress of an agent run, parsed from the gateway's "agent" events.
struct AgentEvent {
    enum class Kind { ToolStarted, ToolResult, LifecycleEnd, LifecycleError, AssistantText };

    Kind kind = Kind::LifecycleEnd;
    // ToolStarted, ToolResult: the tool's name.
    QString name;
    // ToolStarted: the call's arguments whose values are strings.
    QMap<QString, QString> args;
    // ToolResult: whether the tool failed.
    bool isError = false;
    // LifecycleEnd: the summary (may be empty); LifecycleError: the error text; AssistantText:
    // the reply as written so far (the stream carries it whole each time).
    QString text;

    static AgentEvent toolStarted(QString name, QMap<QString, QString> args) {
        return {Kind::ToolStarted, std::move(name), std::move(args), false, {}};
    }
    static AgentEvent toolResult(QString name, bool isError) {
        return {Kind::ToolResult, std::move(name), {}, isError, {}};
    }
    static AgentEvent lifecycleEnd(QString summary) {
        return {Kind::LifecycleEnd, {}, {}, false, std::move(summary)};
    }
    static AgentEvent lifecycleError(QString error) {
        return {Kind::LifecycleError, {}, {}, false, std::move(error)};
    }
    static AgentEvent assistantText(QString text) {
        return {Kind::AssistantText, {}, {}, false, std::move(text)};
    }

    // The event an "agent" event payload stands for, or nothing for streams and phases that
    // carry no progress (and for malformed payloads, which are dropped without a word).
    static std::optional<AgentEvent> parse(const JsonMap& payload);

    bool operator==(const AgentEvent&) const = default;
};

} // namespace wispen
