#include "config/AppConfig.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace wispen {
namespace {

// One field of a section: Missing (absent or null), Wrong (present with another type) or a value.
template <typename T>
struct Field {
    enum Status { Missing, Wrong, Present } status = Missing;
    T value{};

    static Field missing() { return {}; }
    static Field wrong() { return {Wrong, {}}; }
    static Field of(T v) { return {Present, std::move(v)}; }
};

Field<QString> textField(const QJsonObject& object, QLatin1String key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return Field<QString>::missing();
    }
    return v.isString() ? Field<QString>::of(v.toString()) : Field<QString>::wrong();
}

Field<bool> boolField(const QJsonObject& object, QLatin1String key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return Field<bool>::missing();
    }
    return v.isBool() ? Field<bool>::of(v.toBool()) : Field<bool>::wrong();
}

Field<double> numberField(const QJsonObject& object, QLatin1String key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return Field<double>::missing();
    }
    return v.isDouble() ? Field<double>::of(v.toDouble()) : Field<double>::wrong();
}

// A whole number within [0, max]; a fraction or a number out of range counts as wrong.
template <typename T>
Field<T> unsignedField(const QJsonObject& object, QLatin1String key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return Field<T>::missing();
    }
    if (!v.isDouble()) {
        return Field<T>::wrong();
    }
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 ||
        d > static_cast<double>(std::numeric_limits<T>::max())) {
        return Field<T>::wrong();
    }
    return Field<T>::of(static_cast<T>(d));
}

Field<QStringList> textListField(const QJsonObject& object, QLatin1String key) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        return Field<QStringList>::missing();
    }
    if (!v.isArray()) {
        return Field<QStringList>::wrong();
    }
    QStringList list;
    for (const QJsonValue item : v.toArray()) {
        if (!item.isString()) {
            return Field<QStringList>::wrong();
        }
        list.append(item.toString());
    }
    return Field<QStringList>::of(list);
}

// A required field: present with the right type, or the section fails.
template <typename T>
bool require(const Field<T>& field, T& out) {
    if (field.status != Field<T>::Present) {
        return false;
    }
    out = field.value;
    return true;
}

// An optional field: absent or null gives nothing; the wrong type fails the section.
template <typename T>
bool optional(const Field<T>& field, std::optional<T>& out) {
    if (field.status == Field<T>::Wrong) {
        return false;
    }
    out = field.status == Field<T>::Present ? std::optional<T>(field.value) : std::nullopt;
    return true;
}

// A lenient field: its own default unless present with the right type.
template <typename T>
void orDefault(const Field<T>& field, T& out) {
    if (field.status == Field<T>::Present) {
        out = field.value;
    }
}

QLatin1String operator""_L1(const char* s, size_t n) {
    return QLatin1String(s, static_cast<qsizetype>(n));
}

std::optional<GatewayConfig> decodeGateway(const QJsonObject& o) {
    GatewayConfig c;
    if (!require(textField(o, "url"_L1), c.url) || !require(textField(o, "token"_L1), c.token)) {
        return std::nullopt;
    }
    return c;
}

std::optional<VoiceConfig> decodeVoice(const QJsonObject& o) {
    VoiceConfig c;
    if (!require(textField(o, "locale"_L1), c.locale) ||
        !optional(textField(o, "prompt"_L1), c.prompt) ||
        !require(numberField(o, "sendDelay"_L1), c.sendDelay) ||
        !require(textField(o, "engine"_L1), c.engine)) {
        return std::nullopt;
    }
    return c;
}

AgentProfile decodeAgent(const QJsonObject& o) {
    AgentProfile a;
    orDefault(textField(o, "sessionKey"_L1), a.sessionKey);
    orDefault(textField(o, "thinking"_L1), a.thinking);
    orDefault(boolField(o, "deliver"_L1), a.deliver);
    orDefault(boolField(o, "echo"_L1), a.echo);
    orDefault(textField(o, "channel"_L1), a.channel);
    if (const auto to = textField(o, "to"_L1); to.status == Field<QString>::Present) {
        a.to = to.value;
    }
    orDefault(textListField(o, "trigger"_L1), a.trigger);
    return a;
}

std::optional<AgentMap> decodeAgents(const QJsonObject& o) {
    AgentMap agents;
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isObject()) {
            return std::nullopt;
        }
        agents.insert(it.key(), decodeAgent(it.value().toObject()));
    }
    return agents;
}

std::optional<ScreenshotConfig> decodeScreenshot(const QJsonObject& o) {
    ScreenshotConfig c;
    if (!require(boolField(o, "activeWindowOnly"_L1), c.activeWindowOnly) ||
        !require(boolField(o, "redactPII"_L1), c.redactPII) ||
        !optional(textField(o, "redactBinary"_L1), c.redactBinary)) {
        return std::nullopt;
    }
    return c;
}

std::optional<SoundConfig> decodeSound(const QJsonObject& o) {
    SoundConfig c;
    if (!optional(textField(o, "sendChime"_L1), c.sendChime)) {
        return std::nullopt;
    }
    return c;
}

std::optional<HotkeyConfig> decodeHotkey(const QJsonObject& o) {
    HotkeyConfig c;
    if (!require(unsignedField<quint16>(o, "keyCode"_L1), c.keyCode)) {
        return std::nullopt;
    }
    return c;
}

std::optional<MicConfig> decodeMic(const QJsonObject& o) {
    MicConfig c;
    if (!optional(unsignedField<quint32>(o, "deviceID"_L1), c.deviceID)) {
        return std::nullopt;
    }
    return c;
}

std::optional<EchoIdentity> decodeEchoIdentity(const QJsonObject& o) {
    EchoIdentity c;
    if (!optional(textField(o, "name"_L1), c.name) ||
        !optional(textField(o, "avatarUrl"_L1), c.avatarUrl)) {
        return std::nullopt;
    }
    return c;
}

// Decodes one section of the top level: a value that is not an object, or a section its decoder
// rejects, leaves `out` at its default.
template <typename T, typename Decoder>
void decodeSection(const QJsonObject& top, QLatin1String key, T& out, Decoder decoder) {
    const QJsonValue v = top.value(key);
    if (!v.isObject()) {
        return;
    }
    if (auto decoded = decoder(v.toObject())) {
        out = std::move(*decoded);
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

AppConfig decodeConfig(const QJsonObject& top) {
    AppConfig config;
    decodeSection(top, "gateway"_L1, config.gateway, decodeGateway);
    decodeSection(top, "voice"_L1, config.voice, decodeVoice);
    decodeSection(top, "agents"_L1, config.agents, decodeAgents);
    decodeSection(top, "screenshot"_L1, config.screenshot, decodeScreenshot);
    decodeSection(top, "sound"_L1, config.sound, decodeSound);
    decodeSection(top, "hotkey"_L1, config.hotkey, decodeHotkey);
    decodeSection(top, "mic"_L1, config.mic, decodeMic);
    decodeSection(top, "echoIdentity"_L1, config.echoIdentity, decodeEchoIdentity);
    orDefault(boolField(top, "injectVoiceContext"_L1), config.injectVoiceContext);
    if (const auto url = textField(top, "apiBaseURL"_L1); url.status == Field<QString>::Present) {
        config.apiBaseURL = url.value;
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

    QJsonObject sound;
    insertOptional(sound, QStringLiteral("sendChime"), config.sound.sendChime);

    QJsonObject mic;
    if (config.mic.deviceID) {
        mic.insert(QStringLiteral("deviceID"), static_cast<qint64>(*config.mic.deviceID));
    }

    QJsonObject top{{QStringLiteral("gateway"), gateway},
                    {QStringLiteral("voice"), voice},
                    {QStringLiteral("agents"), agents},
                    {QStringLiteral("screenshot"), screenshot},
                    {QStringLiteral("sound"), sound},
                    {QStringLiteral("hotkey"),
                     QJsonObject{{QStringLiteral("keyCode"), int(config.hotkey.keyCode)}}},
                    {QStringLiteral("mic"), mic},
                    {QStringLiteral("injectVoiceContext"), config.injectVoiceContext}};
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
