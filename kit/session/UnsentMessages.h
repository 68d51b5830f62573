#pragma once

#include "async/Result.h"
#include "gateway/AgentMessage.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace wispen {

// A message whose connection to the gateway was lost for good, with what its exchange showed.
struct UnsentMessage {
    AgentMessage message; // keeps its idempotency key: a resend the gateway already has is a repeat
    QString transcript;
    QString agentName;
    std::optional<QString> screenshotBase64;

    bool operator==(const UnsentMessage&) const = default;
};

// The messages not sent, oldest first, kept in a private file (mode 0600: they are the user's
// words) so that quitting or a crash does not lose them. The file is rewritten whole on every
// change; a file that cannot be read is moved aside, never overwritten.
class UnsentMessages {
public:
    // More than this and the oldest is dropped (with a warning): a gateway gone for days must not
    // grow the file without end.
    static constexpr int kMaxMessages = 20;
    // A screenshot is a few MB at most; anything larger than this is not a file we wrote.
    static constexpr qint64 kMaxFileBytes = 256 * 1024 * 1024;

    // Empty `path`: kept in memory only.
    explicit UnsentMessages(QString path = {});

    // Reads the file; a missing file is an empty list. Messages kept in memory are replaced.
    std::optional<Error> load();

    const QList<UnsentMessage>& messages() const { return m_messages; }
    bool isEmpty() const { return m_messages.isEmpty(); }

    // Each change is written through at once; the error says why the file could not be written
    // (the messages stay in memory either way).
    std::optional<Error> append(UnsentMessage message);
    std::optional<Error> removeFirst();

    static QByteArray encode(const QList<UnsentMessage>& messages);
    static Result<QList<UnsentMessage>> decode(const QByteArray& json);

private:
    std::optional<Error> save() const;

    QString m_path;
    QList<UnsentMessage> m_messages;
};

} // namespace wispen
