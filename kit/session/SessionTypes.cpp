#include "session/SessionTypes.h"

namespace wispen {

QString toString(SessionPhase phase) {
    switch (phase) {
    case SessionPhase::Idle:
        return QStringLiteral("idle");
    case SessionPhase::Recording:
        return QStringLiteral("recording");
    case SessionPhase::Finalizing:
        return QStringLiteral("finalizing");
    case SessionPhase::Editing:
        return QStringLiteral("editing");
    case SessionPhase::Sending:
        return QStringLiteral("sending");
    case SessionPhase::WaitingResponse:
        return QStringLiteral("waitingResponse");
    case SessionPhase::Done:
        return QStringLiteral("done");
    }
    return {};
}

QString toString(ResponseState::Kind kind) {
    switch (kind) {
    case ResponseState::Kind::Idle:
        return QStringLiteral("idle");
    case ResponseState::Kind::Waiting:
        return QStringLiteral("waiting");
    case ResponseState::Kind::Received:
        return QStringLiteral("received");
    case ResponseState::Kind::Error:
        return QStringLiteral("error");
    }
    return {};
}

SessionMode sessionModeFromString(const QString& raw) {
    return raw == QLatin1String("standalone") ? SessionMode::Standalone : SessionMode::Main;
}

QString toString(SessionMode mode) {
    return mode == SessionMode::Standalone ? QStringLiteral("standalone") : QStringLiteral("main");
}

} // namespace wispen
