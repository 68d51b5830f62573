#pragma once

#include "config/AppConfig.h"
#include "gateway/FileAttachment.h"

#include <QList>
#include <QString>

#include <optional>

namespace wispen {

// One message to an agent, as sendAgent() puts it on the wire. Optional texts that are empty
// are left out of the request.
struct AgentMessage {
    QString message;
    QString sessionKey;
    QString thinking;
    bool deliver = false;
    bool echo = false;
    std::optional<QString> echoMessage;
    std::optional<EchoIdentity> echoIdentity;
    QString channel;
    std::optional<QString> to;
    QList<FileAttachment> files;
    std::optional<QString> extraSystemPrompt;
    // The key that lets the gateway recognise a repeat of this message; empty: a fresh one for
    // every send. A resend after a dropped connection reuses the first send's key.
    QString idempotencyKey;

    bool operator==(const AgentMessage&) const = default;
};

} // namespace wispen
