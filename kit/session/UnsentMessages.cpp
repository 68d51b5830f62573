#include "session/UnsentMessages.h"

#include "config/BoundedFile.h"
#include "config/PrivateFile.h"
#include "session/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace wispen {

namespace {

constexpr int kFormatVersion = 1;

void putOptional(QJsonObject& object, const QString& key, const std::optional<QString>& value) {
    if (value) {
        object.insert(key, *value);
    }
}

QJsonObject encodeMessage(const UnsentMessage& unsent) {
    const AgentMessage& m = unsent.message;
    QJsonArray files;
    for (const FileAttachment& file : m.files) {
        files.append(QJsonObject{{QStringLiteral("name"), file.name},
                                 {QStringLiteral("mimeType"), file.mimeType},
                                 {QStringLiteral("base64"), file.base64}});
    }
    QJsonObject message{{QStringLiteral("message"), m.message},
                        {QStringLiteral("sessionKey"), m.sessionKey},
                        {QStringLiteral("thinking"), m.thinking},
                        {QStringLiteral("deliver"), m.deliver},
                        {QStringLiteral("echo"), m.echo},
                        {QStringLiteral("channel"), m.channel},
                        {QStringLiteral("files"), files},
                        {QStringLiteral("idempotencyKey"), m.idempotencyKey}};
    putOptional(message, QStringLiteral("echoMessage"), m.echoMessage);
    if (m.echoIdentity) {
        QJsonObject identity;
        putOptional(identity, QStringLiteral("name"), m.echoIdentity->name);
        putOptional(identity, QStringLiteral("avatarUrl"), m.echoIdentity->avatarUrl);
        message.insert(QStringLiteral("echoIdentity"), identity);
    }
    putOptional(message, QStringLiteral("to"), m.to);
    putOptional(message, QStringLiteral("extraSystemPrompt"), m.extraSystemPrompt);

    QJsonObject object{{QStringLiteral("message"), message},
                       {QStringLiteral("transcript"), unsent.transcript},
                       {QStringLiteral("agentName"), unsent.agentName}};
    putOptional(object, QStringLiteral("screenshot"), unsent.screenshotBase64);
    return object;
}

// Reads the fields of one object, remembering the first that has the wrong type.
class Fields {
public:
    Fields(const QJsonObject& object, QString where)
        : m_object(object)
        , m_where(std::move(where)) {}

    QString string(const QString& key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isUndefined() && !value.isString()) {
            fail(key, QStringLiteral("a string"));
        }
        return value.toString();
    }
    std::optional<QString> optionalString(const QString& key) {
        if (!m_object.contains(key)) {
            return std::nullopt;
        }
        return string(key);
    }
    bool boolean(const QString& key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isUndefined() && !value.isBool()) {
            fail(key, QStringLiteral("true or false"));
        }
        return value.toBool();
    }
    QJsonArray array(const QString& key) {
        const QJsonValue value = m_object.value(key);
        if (!value.isUndefined() && !value.isArray()) {
            fail(key, QStringLiteral("a list"));
        }
        return value.toArray();
    }
    std::optional<QJsonObject> object(const QString& key) {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined()) {
            return std::nullopt;
        }
        if (!value.isObject()) {
            fail(key, QStringLiteral("an object"));
        }
        return value.toObject();
    }

    std::optional<Error> error() const { return m_error; }

private:
    void fail(const QString& key, const QString& expected) {
        if (!m_error) {
            m_error = Error{QStringLiteral("%1.%2 is not %3").arg(m_where, key, expected)};
        }
    }

    QJsonObject m_object;
    QString m_where;
    std::optional<Error> m_error;
};

Result<UnsentMessage> decodeMessage(const QJsonValue& value, int index) {
    const QString where = QStringLiteral("messages[%1]").arg(index);
    if (!value.isObject()) {
        return Error{QStringLiteral("%1 is not an object").arg(where)};
    }
    Fields outer(value.toObject(), where);
    UnsentMessage unsent;
    unsent.transcript = outer.string(QStringLiteral("transcript"));
    unsent.agentName = outer.string(QStringLiteral("agentName"));
    unsent.screenshotBase64 = outer.optionalString(QStringLiteral("screenshot"));
    const std::optional<QJsonObject> body = outer.object(QStringLiteral("message"));
    if (const auto error = outer.error()) {
        return *error;
    }
    if (!body) {
        return Error{QStringLiteral("%1 has no message").arg(where)};
    }

    Fields inner(*body, where + QStringLiteral(".message"));
    AgentMessage& m = unsent.message;
    m.message = inner.string(QStringLiteral("message"));
    m.sessionKey = inner.string(QStringLiteral("sessionKey"));
    m.thinking = inner.string(QStringLiteral("thinking"));
    m.deliver = inner.boolean(QStringLiteral("deliver"));
    m.echo = inner.boolean(QStringLiteral("echo"));
    m.echoMessage = inner.optionalString(QStringLiteral("echoMessage"));
    m.channel = inner.string(QStringLiteral("channel"));
    m.to = inner.optionalString(QStringLiteral("to"));
    m.extraSystemPrompt = inner.optionalString(QStringLiteral("extraSystemPrompt"));
    m.idempotencyKey = inner.string(QStringLiteral("idempotencyKey"));
    if (const std::optional<QJsonObject> identity = inner.object(QStringLiteral("echoIdentity"))) {
        Fields fields(*identity, where + QStringLiteral(".message.echoIdentity"));
        m.echoIdentity = EchoIdentity{fields.optionalString(QStringLiteral("name")),
                                      fields.optionalString(QStringLiteral("avatarUrl"))};
        if (const auto error = fields.error()) {
            return *error;
        }
    }
    const QJsonArray files = inner.array(QStringLiteral("files"));
    if (const auto error = inner.error()) {
        return *error;
    }
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString fileWhere = where + QStringLiteral(".message.files[%1]").arg(i);
        if (!files.at(i).isObject()) {
            return Error{QStringLiteral("%1 is not an object").arg(fileWhere)};
        }
        Fields fields(files.at(i).toObject(), fileWhere);
        FileAttachment file{fields.string(QStringLiteral("name")),
                            fields.string(QStringLiteral("mimeType")),
                            fields.string(QStringLiteral("base64"))};
        if (const auto error = fields.error()) {
            return *error;
        }
        m.files.append(std::move(file));
    }
    if (m.idempotencyKey.isEmpty()) {
        // Without it a resend could not be told from a new message.
        return Error{QStringLiteral("%1 has no idempotency key").arg(where)};
    }
    return unsent;
}

} // namespace

UnsentMessages::UnsentMessages(QString path)
    : m_path(std::move(path)) {}

QByteArray UnsentMessages::encode(const QList<UnsentMessage>& messages) {
    QJsonArray list;
    for (const UnsentMessage& message : messages) {
        list.append(encodeMessage(message));
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), kFormatVersion},
                                     {QStringLiteral("messages"), list}})
        .toJson(QJsonDocument::Compact);
}

Result<QList<UnsentMessage>> UnsentMessages::decode(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return Error{QStringLiteral("not JSON (%1)").arg(parseError.errorString())};
    }
    if (!document.isObject()) {
        return Error{QStringLiteral("not a JSON object")};
    }
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    if (version.toInt(-1) != kFormatVersion) {
        return Error{QStringLiteral("format version %1, this program reads %2")
                         .arg(version.isDouble() ? QString::number(version.toDouble())
                                                 : QStringLiteral("missing"))
                         .arg(kFormatVersion)};
    }
    const QJsonValue list = root.value(QStringLiteral("messages"));
    if (!list.isArray()) {
        return Error{QStringLiteral("messages is not a list")};
    }
    QList<UnsentMessage> messages;
    const QJsonArray array = list.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        Result<UnsentMessage> message = decodeMessage(array.at(i), int(i));
        if (!message) {
            return message.error();
        }
        messages.append(std::move(message.value()));
    }
    return messages;
}

std::optional<Error> UnsentMessages::load() {
    m_messages.clear();
    if (m_path.isEmpty()) {
        return std::nullopt;
    }
    const Result<QByteArray> bytes = readBoundedFile(m_path, kMaxFileBytes);
    if (!bytes) {
        if (bytes.error().code == int(FileReadError::NotFound)) {
            return std::nullopt;
        }
        return bytes.error();
    }
    Result<QList<UnsentMessage>> messages = decode(bytes.value());
    if (!messages) {
        // Kept for whoever wants the words back; the next change writes a fresh file.
        const Result<QString> aside = keepFileAside(m_path);
        return Error{QStringLiteral("%1 cannot be read (%2); %3")
                         .arg(m_path,
                              messages.error().message,
                              aside ? QStringLiteral("moved to %1").arg(aside.value())
                                    : QStringLiteral("could not move it aside: %1")
                                          .arg(aside.error().message))};
    }
    m_messages = std::move(messages.value());
    return std::nullopt;
}

std::optional<Error> UnsentMessages::append(UnsentMessage message) {
    m_messages.append(std::move(message));
    while (m_messages.size() > kMaxMessages) {
        qCWarning(lcSession,
                  "More than %d messages not sent; the oldest is dropped: \"%s\"",
                  kMaxMessages,
                  qPrintable(m_messages.first().transcript.left(80)));
        m_messages.removeFirst();
    }
    return save();
}

std::optional<Error> UnsentMessages::removeFirst() {
    if (m_messages.isEmpty()) {
        return std::nullopt;
    }
    m_messages.removeFirst();
    return save();
}

std::optional<Error> UnsentMessages::save() const {
    if (m_path.isEmpty()) {
        return std::nullopt;
    }
    if (m_messages.isEmpty()) {
        if (QFile::exists(m_path) && !QFile::remove(m_path)) {
            return Error{QStringLiteral("Could not remove %1").arg(m_path)};
        }
        return std::nullopt;
    }
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    return writePrivateFile(m_path, encode(m_messages));
}

} // namespace wispen
