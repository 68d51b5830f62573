#include "session/ChatHistory.h"

#include "session/MessageComposer.h"

#include <QStringList>

#include <cmath>

namespace wispen {

namespace {

Clock::TimePoint messageDate(const JsonMap& message, Clock::TimePoint now) {
    const JsonValue timestamp = message.value(QStringLiteral("timestamp"));
    std::optional<double> ms = timestamp.toDouble();
    if (!ms) {
        if (const auto whole = timestamp.toInt()) {
            ms = static_cast<double>(*whole);
        }
    }
    // The clock counts nanoseconds in 64 bits (1677 to 2262): a timestamp before 1970 or after
    // 2200 is nonsense, and would overflow the clock or an age computed from it. It reads as
    // missing.
    constexpr double kLatestMs = 7'258'118'400'000.0; // 2200-01-01
    if (!ms || !std::isfinite(*ms) || *ms < 0 || *ms > kLatestMs) {
        return now;
    }
    return Clock::TimePoint(std::chrono::milliseconds(std::llround(*ms)));
}

} // namespace

QString extractText(const JsonMap& message) {
    const JsonValue content = message.value(QStringLiteral("content"));
    if (const auto text = content.toString()) {
        return *text;
    }
    const auto blocks = content.toList();
    if (!blocks) {
        return {};
    }
    QStringList parts;
    for (const JsonValue& element : *blocks) {
        const auto block = element.toMap();
        if (!block) {
            return {};
        }
        const auto type = block->value(QStringLiteral("type")).toString();
        const auto text = block->value(QStringLiteral("text")).toString();
        if (type && *type != QLatin1String("text")) {
            continue;
        }
        if (text) {
            parts << *text;
        }
    }
    return parts.join(QLatin1Char('\n'));
}

ConversationHistory parseChatHistory(const std::optional<JsonMap>& payload, Clock::TimePoint now) {
    ConversationHistory turns;
    if (!payload) {
        return turns;
    }
    const auto messages = payload->value(QStringLiteral("messages")).toList();
    if (!messages) {
        return turns;
    }

    struct Pending {
        QString userText;
        Clock::TimePoint date;
        QString response;
    };
    std::optional<Pending> pending;
    const auto emitPending = [&] {
        if (pending) {
            turns.append({QUuid::createUuid(),
                          pending->date,
                          pending->userText,
                          pending->response,
                          std::nullopt});
            pending.reset();
        }
    };

    for (const JsonValue& element : *messages) {
        const auto message = element.toMap();
        if (!message) {
            continue;
        }
        const auto role = message->value(QStringLiteral("role")).toString();
        if (!role) {
            continue;
        }
        if (*role == QLatin1String("user")) {
            emitPending();
            pending = Pending{
                stripTranscriptHeader(extractText(*message)), messageDate(*message, now), {}};
        } else if (*role == QLatin1String("assistant")) {
            const QString text = extractText(*message);
            if (pending && !text.isEmpty()) {
                pending->response = text;
            }
        }
    }
    emitPending();
    return turns;
}

} // namespace wispen
