#pragma once

#include <QMetaType>
#include <QString>

namespace wispen {

// Where a dictation stands, in the order it passes through.
enum class SessionPhase { Idle, Recording, Finalizing, Editing, Sending, WaitingResponse, Done };

// "idle", "recording", "finalizing", "editing", "sending", "waitingResponse", "done"
QString toString(SessionPhase phase);

// The agent's answer to the last message sent.
struct ResponseState {
    enum class Kind { Idle, Waiting, Received, Error };

    Kind kind = Kind::Idle;
    QString text; // Received: the reply; Error: the error's description

    static ResponseState idle() { return {}; }
    static ResponseState waiting() { return {Kind::Waiting, {}}; }
    static ResponseState received(QString reply) { return {Kind::Received, std::move(reply)}; }
    static ResponseState error(QString description) { return {Kind::Error, std::move(description)}; }

    bool operator==(const ResponseState&) const = default;
};

// "idle", "waiting", "received", "error"
QString toString(ResponseState::Kind kind);

// Which conversation a dictation goes to: the agent's own session, or one of the app's own.
enum class SessionMode { Main, Standalone };

// The stored form: "standalone" is standalone, anything else main.
SessionMode sessionModeFromString(const QString& raw);
QString toString(SessionMode mode);

} // namespace wispen

Q_DECLARE_METATYPE(wispen::ResponseState)
