#pragma once

#include <QString>

#include <optional>

namespace wispen {

// What came with a dictation besides the words, as captured at key-down.
struct MessageContext {
    std::optional<QString> browserURL;
    std::optional<QString> screenshotBase64;
    bool screenshotActiveWindow = true;

    bool operator==(const MessageContext&) const = default;
};

// The one-line header that tells the agent the message was dictated and what came with it:
// [[TRANSCRIPT url="…" screenshot=activeWindow]]
QString transcriptHeader(const MessageContext& context);

// The header, a line break and the transcript, unchanged.
QString buildMessage(const QString& transcript, const MessageContext& context);

// The copy echoed to the chat channel: the spoken words and the page, without the header.
QString echoMessage(const QString& transcript, const std::optional<QString>& browserURL);

// The user's words of a message read back from the gateway: without a leading transcript header
// (and the line break after it). A header with nothing after it leaves the text as it is.
QString stripTranscriptHeader(const QString& text);

} // namespace wispen
