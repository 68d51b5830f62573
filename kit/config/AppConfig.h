#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace wispen {

// The configuration the user edits, kept in config.json. Plain values; a field's initialiser is
// the value used when its key is absent or unusable. JSON keys equal the field names.

inline constexpr auto kDefaultGatewayUrl = "ws://localhost:18789";

// Where and how to reach the gateway.
struct GatewayConfig {
    QString url = QString::fromLatin1(kDefaultGatewayUrl);
    QString token;

    bool operator==(const GatewayConfig&) const = default;
};

struct VoiceConfig {
    QString locale = QStringLiteral("en-US"); // carried through, not acted on
    std::optional<QString> prompt;            // carried through, not acted on
    double sendDelay = 5.0;                   // seconds of countdown before a dictation is sent
    QString engine = QStringLiteral("auto");  // "auto", "apple" or "parakeet"

    bool operator==(const VoiceConfig&) const = default;
};

// One named agent target.
struct AgentProfile {
    QString sessionKey = QStringLiteral("main");
    QString thinking = QStringLiteral("low");
    bool deliver = true;
    bool echo = true;
    QString channel = QStringLiteral("slack");
    std::optional<QString> to;
    QStringList trigger; // spoken prefixes that route a dictation to this agent

    bool operator==(const AgentProfile&) const = default;
};

// Carried through load and save; nothing acts on these.
struct ScreenshotConfig {
    bool activeWindowOnly = true;
    bool redactPII = false;
    std::optional<QString> redactBinary;

    bool operator==(const ScreenshotConfig&) const = default;
};

struct SoundConfig {
    // Sound played when a dictation is sent; absent means silence. A file without "sound" gets
    // "Glass"; a "sound" object without "sendChime" gets silence.
    std::optional<QString> sendChime = QStringLiteral("Glass");

    bool operator==(const SoundConfig&) const = default;
};

struct HotkeyConfig {
    quint16 keyCode = 54; // 54 Right Super, 55 Left Super, 58 Left Alt, 61 Right Alt
    // Presses released sooner than this many milliseconds are taps and send nothing; absent or
    // 0: every press dictates.
    std::optional<quint32> minimumHoldMs;

    bool operator==(const HotkeyConfig&) const = default;
};

struct MicConfig {
    std::optional<quint32> deviceID; // audio input source; absent means the default input

    bool operator==(const MicConfig&) const = default;
};

// How echoed messages present the sender.
struct EchoIdentity {
    std::optional<QString> name;
    std::optional<QString> avatarUrl;

    bool operator==(const EchoIdentity&) const = default;
};

using AgentMap = QMap<QString, AgentProfile>;

struct AppConfig {
    GatewayConfig gateway;
    VoiceConfig voice;
    AgentMap agents = AgentMap{{QStringLiteral("default"), AgentProfile{}}};
    ScreenshotConfig screenshot;
    SoundConfig sound;
    HotkeyConfig hotkey;
    MicConfig mic;
    std::optional<EchoIdentity> echoIdentity;
    bool injectVoiceContext = true;
    std::optional<QString> apiBaseURL;

    // Added to a message when injectVoiceContext is true.
    static QString voiceContextPrompt();

    bool operator==(const AppConfig&) const = default;
};

// The file's JSON form: every field, except absent optionals, which are left out.
QJsonObject encodeConfig(const AppConfig& config);

// Decodes a top-level object key by key: a key that is absent, null, of the wrong type or whose
// section is unusable takes its default, and the other keys are unaffected. Never fails. Each
// fallback from something the file holds (a key of the wrong type, a section missing a required
// field) adds a line to `problems` naming the key and what took its place ("\"voice.sendDelay\" is
// not a number; using the defaults for \"voice\"").
AppConfig decodeConfig(const QJsonObject& object, QStringList* problems = nullptr);

} // namespace wispen
