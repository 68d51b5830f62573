#pragma once

#include "async/Clock.h"
#include "gateway/JsonValue.h"
#include "session/ConversationTurn.h"

#include <optional>

namespace wispen {

// Pairs the messages of a chat-history payload into turns: each user message with the last
// assistant text that follows it before the next user message. Assistant messages without text
// (tool calls only) and tool results never end a turn. The transcript header is taken off user
// texts. Messages without a timestamp are dated `now`. Never fails: anything malformed is skipped
// or read as empty text.
ConversationHistory parseChatHistory(const std::optional<JsonMap>& payload, Clock::TimePoint now);

// The text of one message's "content": a string, or the "text" of its text blocks joined by
// line breaks; anything else gives "".
QString extractText(const JsonMap& message);

} // namespace wispen
