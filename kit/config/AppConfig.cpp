/*
 * Converts the top-level JSON object of config.json to AppConfig and back. Decoding reads each key
 * into a Field that records whether the key was missing, of the wrong type or usable. Strict
 * sections pass their Fields through a SectionReader, which rejects the whole section at the first
 * unusable field. Lenient keys (each agent profile and the top-level scalars) go through orDefault
 * one field at a time. Either way, a Problems sink gathers readable lines for the log, and nothing
 * in the file makes decoding fail; encodeConfig writes every field back, leaving out optionals
 * that hold nothing.
 */
#include "config/AppConfig.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace wispen {
namespace {

// One field of a section: Missing (absent or null), Wrong (present with another type) or a value.
// `key` and `expected` ("text", "a boolean", ...) describe it when it cannot be used.
template <typename T>
struct Field {
    // Missing is the default state, so a value-initialised Field reads as absent.
    enum Status { Missing, Wrong, Present } status = Missing;
    T value{};
    // `key` and `expected` are carried so that SectionReader::fail and orDefault can name the
    // field in log lines.
    QLatin1String key;
    const char* expected = "";
};

template <typename T>
Field<T> missing(QLatin1String key, const char* expected) {
    return {Field<T>::Missing, {}, key, expected};
}
template <typename T>
Field<T> wrong(QLatin1String key, const char* expected) {
    return {Field<T>::Wrong, {}, key, expected};
}
template <typename T>
Field<T> present(QLatin1String key, const char* expected, T value) {
    return {Field<T>::Present, std::move(value), key, expected};
}

Field<QString> textField(const QJsonObject& object, QLatin1String key) {
    // The phrase is placed after "not " in problem lines, giving "not text".
    constexpr auto expected = "text";
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return missing<QString>(key, expected);
    }
    return v.isString() ? present(key, expected, v.toString()) : wrong<QString>(key, expected);
}

Field<bool> boolField(const QJsonObject& object, QLatin1String key) {
    constexpr auto expected = "a boolean";
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return missing<bool>(key, expected);
    }
    return v.isBool() ? present(key, expected, v.toBool()) : wrong<bool>(key, expected);
}

Field<double> numberField(const QJsonObject& object, QLatin1String key) {
    constexpr auto expected = "a number";
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return missing<double>(key, expected);
    }
    return v.isDouble() ? present(key, expected, v.toDouble()) : wrong<double>(key, expected);
}

// A whole number within [0, max]; a fraction or a number out of range counts as wrong.
template <typename T>
Field<T> unsignedField(const QJsonObject& object, QLatin1String key) {
    // The message depends on the width of T; the static_assert limits T to 16 or 32 bits.
    constexpr auto expected =
        sizeof(T) == 2 ? "a whole number from 0 to 65535" : "a whole number from 0 to 4294967295";
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return missing<T>(key, expected);
    }
    if (!v.isDouble()) {
        return wrong<T>(key, expected);
    }
    const double d = v.toDouble();
    // The range is checked in double before the cast, because casting NaN or an out-of-range value
    // to an integer is undefined; e.g. for quint16, 70000, 3.5 and -1 are each wrong, and 80 is
    // present.
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 ||
        d > static_cast<double>(std::numeric_limits<T>::max())) {
        return wrong<T>(key, expected);
    }
    return present(key, expected, static_cast<T>(d));
}

Field<QStringList> textListField(const QJsonObject& object, QLatin1String key) {
    constexpr auto expected = "a list of texts";
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return missing<QStringList>(key, expected);
    }
    if (!v.isArray()) {
        return wrong<QStringList>(key, expected);
    }
    QStringList list;
    // A single non-string item rejects the whole list, e.g. ["hey", 3] is wrong rather than giving
    // ["hey"].
    for (const QJsonValue item : v.toArray()) {
        if (!item.isString()) {
            return wrong<QStringList>(key, expected);
        }
        list.append(item.toString());
    }
    return present(key, expected, list);
}

// Collects, for the log, which keys could not be used and what took their place.
class Problems {
public:
    // A null `out` turns every add into a no-op, so decoding without a problems list needs no
    // checks.
    explicit Problems(QStringList* out)
        : m_out(out) {}

    void add(const QString& path, const char* what, const QString& consequence) {
        if (m_out) {
            // E.g. "voice.sendDelay" is not a number; using the defaults for "voice".
            m_out->append(QStringLiteral("\"%1\" is %2; %3")
                              .arg(path, QString::fromLatin1(what), consequence));
        }
    }

    void addLine(const QString& line) {
        if (m_out) {
            m_out->append(line);
        }
    }

private:
    QStringList* m_out;
};

QString join(const QString& prefix, QLatin1String key) {
    // Top-level keys use an empty prefix and stay bare; e.g. prefix "agents.x" and key "to" give
    // "agents.x.to".
    return prefix.isEmpty() ? QString(key) : prefix + QLatin1Char('.') + key;
}

// Reads the fields of one strict section; the first field that cannot be used fails it and is
// remembered for the log.
class SectionReader {
public:
    // A required field: present with the right type, or the section fails.
    template <typename T>
    bool require(const Field<T>& field, T& out) {
        // Missing and Wrong both fail; decoders chain these calls with ||, so evaluation stops at
        // the first failure and failedKey names that field.
        if (field.status != Field<T>::Present) {
            fail(field);
            return false;
        }
        out = field.value;
        return true;
    }

    // An optional field: absent or null gives nothing; the wrong type fails the section.
    template <typename T>
    bool optional(const Field<T>& field, std::optional<T>& out) {
        if (field.status == Field<T>::Wrong) {
            fail(field);
            return false;
        }
        // Missing assigns nullopt rather than leaving `out` untouched, so a field's initialiser
        // survives only when the whole section is absent.
        out = field.status == Field<T>::Present ? std::optional<T>(field.value) : std::nullopt;
        return true;
    }

    // The failed field: its key and what was wrong ("missing", "not a number").
    QLatin1String failedKey;
    // Points into m_what, so it stays valid only while this reader lives and until a later fail.
    const char* failure = "";

private:
    template <typename T>
    void fail(const Field<T>& field) {
        failedKey = field.key;
        // E.g. a wrong numberField gives "not a number", and an absent field gives "missing".
        m_what = field.status == Field<T>::Missing
                     ? QByteArray("missing")
                     : QByteArray("not ") + QByteArray(field.expected);
        failure = m_what.constData();
    }

    QByteArray m_what;
};

// A lenient field: its own default unless present with the right type.
template <typename T>
void orDefault(const Field<T>& field, T& out, Problems& problems, const QString& prefix) {
    // Missing leaves `out` at its initialiser without a problem line; only a wrong type is logged.
    if (field.status == Field<T>::Present) {
        out = field.value;
    } else if (field.status == Field<T>::Wrong) {
        problems.add(join(prefix, field.key),
                     (QByteArray("not ") + field.expected).constData(),
                     QStringLiteral("using its default"));
    }
}

QLatin1String operator""_L1(const char* s, size_t n) {
    return QLatin1String(s, static_cast<qsizetype>(n));
}

std::optional<GatewayConfig> decodeGateway(const QJsonObject& o, SectionReader& r) {
    GatewayConfig c;
    // Each decoder fills a fresh default struct and returns nothing on failure, so a rejected
    // section is never applied half-way.
    if (!r.require(textField(o, "url"_L1), c.url) ||
        !r.require(textField(o, "token"_L1), c.token)) {
        return std::nullopt;
    }
    return c;
}

std::optional<VoiceConfig> decodeVoice(const QJsonObject& o, SectionReader& r) {
    VoiceConfig c;
    // The order of the checks decides which field is reported when several are unusable; here
    // locale is checked first.
    if (!r.require(textField(o, "locale"_L1), c.locale) ||
        !r.optional(textField(o, "prompt"_L1), c.prompt) ||
        !r.require(numberField(o, "sendDelay"_L1), c.sendDelay) ||
        !r.require(textField(o, "engine"_L1), c.engine)) {
        return std::nullopt;
    }
    return c;
}

AgentProfile decodeAgent(const QJsonObject& o, Problems& problems, const QString& prefix) {
    AgentProfile a;
    orDefault(textField(o, "sessionKey"_L1), a.sessionKey, problems, prefix);
    orDefault(textField(o, "thinking"_L1), a.thinking, problems, prefix);
    orDefault(boolField(o, "deliver"_L1), a.deliver, problems, prefix);
    orDefault(boolField(o, "echo"_L1), a.echo, problems, prefix);
    orDefault(textField(o, "channel"_L1), a.channel, problems, prefix);
    // `to` is decoded into a plain QString and assigned only when present, so an absent or wrongly
    // typed value leaves it nullopt.
    QString to;
    const auto toField = textField(o, "to"_L1);
    orDefault(toField, to, problems, prefix);
    if (toField.status == Field<QString>::Present) {
        a.to = to;
    }
    orDefault(textListField(o, "trigger"_L1), a.trigger, problems, prefix);
    return a;
}

std::optional<AgentMap> decodeAgents(const QJsonObject& o, Problems& problems) {
    // The agents' own field problems count only when the section as a whole is used.
    QStringList agentProblems;
    Problems collected(&agentProblems);
    AgentMap agents;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString path = QStringLiteral("agents.") + it.key();
        if (!it.value().isObject()) {
            problems.add(
                path, "not an object", QStringLiteral("using the defaults for \"agents\""));
            return std::nullopt;
        }
        // An empty "agents" object yields an empty map, which replaces the built-in "default"
        // profile.
        agents.insert(it.key(), decodeAgent(it.value().toObject(), collected, path));
    }
    for (const QString& line : agentProblems) {
        problems.addLine(line);
    }
    return agents;
}

std::optional<ScreenshotConfig> decodeScreenshot(const QJsonObject& o, SectionReader& r) {
    ScreenshotConfig c;
    if (!r.require(boolField(o, "activeWindowOnly"_L1), c.activeWindowOnly) ||
        !r.require(boolField(o, "redactPII"_L1), c.redactPII) ||
        !r.optional(textField(o, "redactBinary"_L1), c.redactBinary)) {
        return std::nullopt;
    }
    return c;
}

std::optional<SoundConfig> decodeSound(const QJsonObject& o, SectionReader& r) {
    SoundConfig c;
    if (!r.optional(textField(o, "sendChime"_L1), c.sendChime)) {
        return std::nullopt;
    }
    return c;
}

std::optional<HotkeyConfig> decodeHotkey(const QJsonObject& o, SectionReader& r) {
    HotkeyConfig c;
    // keyCode must fit 16 bits and minimumHoldMs 32 bits; a fraction in either fails the section.
    if (!r.require(unsignedField<quint16>(o, "keyCode"_L1), c.keyCode) ||
        !r.optional(unsignedField<quint32>(o, "minimumHoldMs"_L1), c.minimumHoldMs)) {
        return std::nullopt;
    }
    return c;
}

std::optional<MicConfig> decodeMic(const QJsonObject& o, SectionReader& r) {
    MicConfig c;
    if (!r.optional(unsignedField<quint32>(o, "deviceID"_L1), c.deviceID)) {
        return std::nullopt;
    }
    return c;
}

std::optional<EchoIdentity> decodeEchoIdentity(const QJsonObject& o, SectionReader& r) {
    EchoIdentity c;
    if (!r.optional(textField(o, "name"_L1), c.name) ||
        !r.optional(textField(o, "avatarUrl"_L1), c.avatarUrl)) {
        return std::nullopt;
    }
    return c;
}

// Decodes one section of the top level: a value that is not an object, or a section its decoder
// rejects, leaves `out` at its default. Absent and null sections take their defaults silently.
template <typename T, typename Decoder>
void decodeSection(
    const QJsonObject& top, QLatin1String key, T& out, Problems& problems, Decoder decoder) {
    const QJsonValue v = top.value(key);
    // Absent or null sections return quietly and keep the initialiser.
    if (v.isUndefined() || v.isNull()) {
        return;
    }
    const QString section(key);
    const QString fallback = QStringLiteral("using the defaults for \"%1\"").arg(section);
    if (!v.isObject()) {
        problems.add(section, "not an object", QStringLiteral("using its defaults"));
        return;
    }
    // Each section gets a fresh reader, so one section's failure never carries into another.
    SectionReader reader;
    if (auto decoded = decoder(v.toObject(), reader)) {
        out = std::move(*decoded);
    } else {
        // The failed key is joined to the section name, e.g. "hotkey.keyCode" is missing; using
        // the defaults for "hotkey".
        problems.add(join(section, reader.failedKey), reader.failure, fallback);
    }
}

void insertOptional(QJsonObject& o, const QString& key, const std::optional<QString>& value) {
    if (value) {
        o.insert(key, *value);
    }
}

} // namespace

QString AppConfig::voiceContextPrompt() {
    return QStringLiteral("<voice-input>Dictated via speech-to-text. Fix transcription errors "
                          "silently.</voice-input>");
}

AppConfig decodeConfig(const QJsonObject& top, QStringList* problemsOut) {
    Problems problems(problemsOut);
    AppConfig config;
    decodeSection(top, "gateway"_L1, config.gateway, problems, decodeGateway);
    decodeSection(top, "voice"_L1, config.voice, problems, decodeVoice);
    // "agents" bypasses decodeSection because its decoder reports through Problems per field
    // instead of through a SectionReader.
    if (const QJsonValue agents = top.value("agents"_L1); agents.isObject()) {
        if (auto decoded = decodeAgents(agents.toObject(), problems)) {
            config.agents = std::move(*decoded);
        }
    } else if (!agents.isUndefined() && !agents.isNull()) {
        problems.add(
            QStringLiteral("agents"), "not an object", QStringLiteral("using its defaults"));
    }
    decodeSection(top, "screenshot"_L1, config.screenshot, problems, decodeScreenshot);
    decodeSection(top, "sound"_L1, config.sound, problems, decodeSound);
    decodeSection(top, "hotkey"_L1, config.hotkey, problems, decodeHotkey);
    decodeSection(top, "mic"_L1, config.mic, problems, decodeMic);
    decodeSection(top, "echoIdentity"_L1, config.echoIdentity, problems, decodeEchoIdentity);
    // The empty prefix makes top-level problem lines name the bare key.
    orDefault(boolField(top, "injectVoiceContext"_L1), config.injectVoiceContext, problems, {});
    QString apiBaseURL;
    // Same pattern as `to` in decodeAgent: apiBaseURL is set only when the key holds text.
    const auto apiField = textField(top, "apiBaseURL"_L1);
    orDefault(apiField, apiBaseURL, problems, {});
    if (apiField.status == Field<QString>::Present) {
        config.apiBaseURL = apiBaseURL;
    }
    return config;
}

QJsonObject encodeConfig(const AppConfig& config) {
    QJsonObject gateway{{QStringLiteral("url"), config.gateway.url},
                        {QStringLiteral("token"), config.gateway.token}};

    QJsonObject voice{{QStringLiteral("locale"), config.voice.locale},
                      {QStringLiteral("sendDelay"), config.voice.sendDelay},
                      {QStringLiteral("engine"), config.voice.engine}};
    insertOptional(voice, QStringLiteral("prompt"), config.voice.prompt);

    QJsonObject agents;
    for (auto it = config.agents.begin(); it != config.agents.end(); ++it) {
        const AgentProfile& a = it.value();
        QJsonObject agent{{QStringLiteral("sessionKey"), a.sessionKey},
                          {QStringLiteral("thinking"), a.thinking},
                          {QStringLiteral("deliver"), a.deliver},
                          {QStringLiteral("echo"), a.echo},
                          {QStringLiteral("channel"), a.channel},
                          {QStringLiteral("trigger"), QJsonArray::fromStringList(a.trigger)}};
        insertOptional(agent, QStringLiteral("to"), a.to);
        agents.insert(it.key(), agent);
    }

    QJsonObject screenshot{{QStringLiteral("activeWindowOnly"), config.screenshot.activeWindowOnly},
                           {QStringLiteral("redactPII"), config.screenshot.redactPII}};
    insertOptional(screenshot, QStringLiteral("redactBinary"), config.screenshot.redactBinary);

    // A nullopt sendChime is written as an empty "sound" object; decoding that gives nullopt
    // again, whereas leaving "sound" out would bring back the default chime.
    QJsonObject sound;
    insertOptional(sound, QStringLiteral("sendChime"), config.sound.sendChime);

    // The key code is widened to int for QJsonValue; the 32-bit values below go through qint64
    // because quint32 can exceed int, and JSON numbers hold them exactly as doubles.
    QJsonObject hotkey{{QStringLiteral("keyCode"), int(config.hotkey.keyCode)}};
    if (config.hotkey.minimumHoldMs) {
        hotkey.insert(QStringLiteral("minimumHoldMs"),
                      static_cast<qint64>(*config.hotkey.minimumHoldMs));
    }

    // An absent deviceID writes "mic" as {}, which decodes back to an absent deviceID.
    QJsonObject mic;
    if (config.mic.deviceID) {
        mic.insert(QStringLiteral("deviceID"), static_cast<qint64>(*config.mic.deviceID));
    }

    QJsonObject top{{QStringLiteral("gateway"), gateway},
                    {QStringLiteral("voice"), voice},
                    {QStringLiteral("agents"), agents},
                    {QStringLiteral("screenshot"), screenshot},
                    {QStringLiteral("sound"), sound},
                    {QStringLiteral("hotkey"), hotkey},
                    {QStringLiteral("mic"), mic},
                    {QStringLiteral("injectVoiceContext"), config.injectVoiceContext}};
    // The whole "echoIdentity" key is omitted only when the optional is empty; an identity with
    // neither name nor avatarUrl is written as {} and decodes back as a present, empty identity.
    if (config.echoIdentity) {
        QJsonObject echo;
        insertOptional(echo, QStringLiteral("name"), config.echoIdentity->name);
        insertOptional(echo, QStringLiteral("avatarUrl"), config.echoIdentity->avatarUrl);
        top.insert(QStringLiteral("echoIdentity"), echo);
    }
    insertOptional(top, QStringLiteral("apiBaseURL"), config.apiBaseURL);
    return top;
}

} // namespace wispen
