#pragma once

#include "async/AsyncQueue.h"
#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace wispen {

// One report from an engine.
struct TranscriptUpdate {
    // The part of the hypothesis that is not confirmed yet (the volatile tail).
    QString text;
    // True when this update confirms text (a finished segment, a confirmed chunk).
    bool isConfirmed = false;
    // The whole confirmed transcript of this dictation so far.
    QString confirmedSoFar;

    bool operator==(const TranscriptUpdate&) const = default;
};

// The live transcript of a dictation.
struct TranscriptState {
    QString committed;
    QString volatileText;
    bool isFinal = false;

    // committed and the volatile tail, joined by one space when both are present.
    QString full() const {
        if (volatileText.isEmpty()) {
            return committed;
        }
        if (committed.isEmpty()) {
            return volatileText;
        }
        return committed + QLatin1Char(' ') + volatileText;
    }

    // The live transcript after an engine update: a confirming update leaves no volatile tail.
    static TranscriptState fromUpdate(const TranscriptUpdate& update) {
        return {update.confirmedSoFar, update.isConfirmed ? QString() : update.text, false};
    }

    bool operator==(const TranscriptState&) const = default;
};

// The user's engine choice; stored as its raw string.
enum class TranscriptionEngineType { Auto, BuiltIn, Parakeet };

namespace transcriptionEngineType {

inline constexpr std::array kAll{
    TranscriptionEngineType::Auto,
    TranscriptionEngineType::BuiltIn,
    TranscriptionEngineType::Parakeet,
};

QString toString(TranscriptionEngineType type);
// Exactly "auto", "apple" or "parakeet"; anything else has no value.
std::optional<TranscriptionEngineType> fromString(const QString& raw);

} // namespace transcriptionEngineType

// The engine's update stream: unbounded, finished when recognition ends (finalize, stop, error).
using TranscriptStream = std::shared_ptr<AsyncQueue<TranscriptUpdate>>;

// A speech recogniser serving one dictation: start, feed audio while the user speaks, finalize
// into one string (or stop to discard). Engines are not reused. Everything but feedAudio runs on
// the main thread.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;

    // Starts recognition; the error says why it cannot run.
    virtual QCoro::Task<Result<TranscriptStream>> start() = 0;

    // Hands one buffer (any format and rate) to the engine. Callable from any thread, including
    // the audio capture thread; returns at once.
    virtual void feedAudio(const PcmBuffer& buffer) = 0;

    // Ends recognition and returns the final transcript (possibly empty).
    virtual QCoro::Task<QString> finalize() = 0;

    // Aborts recognition at once and discards the result.
    virtual void stop() = 0;

    // Audio fed but not yet consumed, in seconds. Lets a file-driven caller feed as fast as the
    // engine keeps up without piling up a backlog. Callable from any thread.
    virtual double pendingAudioSeconds() const { return 0.0; }
};

} // namespace wispen
