#include "gateway/AgentEvent.h"

namespace wispen {

namespace {

std::optional<QString> stringAt(const JsonMap& map, const QString& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::nullopt : it->toString();
}

} // namespace

std::optional<AgentEvent> AgentEvent::parse(const JsonMap& payload) {
    const auto stream = stringAt(payload, QStringLiteral("stream"));
    const auto dataValue = payload.value(QStringLiteral("data"));
    const auto data = dataValue.toMap();
    if (!stream || !data) {
        return std::nullopt;
    }
    if (*stream == QLatin1String("assistant")) {
        const auto text = stringAt(*data, QStringLiteral("text"));
        return text ? std::optional(assistantText(*text)) : std::nullopt;
    }

    const auto phase = stringAt(*data, QStringLiteral("phase"));
    if (!phase) {
        return std::nullopt;
    }

    if (*stream == QLatin1String("tool")) {
        const auto name = stringAt(*data, QStringLiteral("name"));
        if (!name) {
            return std::nullopt;
        }
        if (*phase == QLatin1String("start")) {
            QMap<QString, QString> args;
            if (const auto argMap = data->value(QStringLiteral("args")).toMap()) {
                for (auto it = argMap->begin(); it != argMap->end(); ++it) {
                    if (const auto text = it->toString()) {
                        args.insert(it.key(), *text);
                    }
                }
            }
            return toolStarted(*name, std::move(args));
        }
        if (*phase == QLatin1String("result")) {
            const bool isError = data->value(QStringLiteral("isError")).toBool().value_or(false);
            return toolResult(*name, isError);
        }
        return std::nullopt;
    }

    if (*stream == QLatin1String("lifecycle")) {
        if (*phase == QLatin1String("end")) {
            return lifecycleEnd(stringAt(*data, QStringLiteral("summary")).value_or(QString()));
        }
        if (*phase == QLatin1String("error")) {
            return lifecycleError(
                stringAt(*data, QStringLiteral("error")).value_or(QStringLiteral("Unknown error")));
        }
    }
    return std::nullopt;
}

} // namespace wispen
