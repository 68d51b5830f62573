#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QString>

#include <functional>

namespace wispen {

// The recogniser behind SystemSpeechEngine: it takes buffers and reports (text, isFinal)
// hypotheses — partial ones while speech goes on, a final one when a segment ends, after which
// it starts the next segment on its own. One recogniser serves one run.
class SpeechRecognizer {
public:
    // Delivered on the main thread, in order. None is called after cancel().
    struct Handlers {
        std::function<void(const QString& text, bool isFinal)> result;
        // A numeric code and a description; recognition has ended unless the code is benign.
        std::function<void(int code, const QString& message)> error;
        // Nothing more will come: every buffer appended before endAudio() has been recognised
        // and its results delivered, or the recogniser has stopped for good after an error.
        std::function<void()> drained;
    };

    virtual ~SpeechRecognizer() = default;

    // Main thread; fails when the recogniser cannot run (no model for the locale).
    virtual Result<bool> start(Handlers handlers) = 0;
    // Any thread; never blocks.
    virtual void append(const PcmBuffer& buffer) = 0;
    // No more audio: the open segment is ended and its final result delivered, then drained.
    virtual void endAudio() = 0;
    // Stops at once; nothing more is delivered.
    virtual void cancel() = 0;
    // Audio appended but not recognised yet. Any thread.
    virtual double pendingSeconds() const = 0;

    // True when every segment ends with a final result of its own and hypotheses never repeat
    // the text of earlier segments (see TranscriptMerger::Segments).
    virtual bool endsEverySegmentWithFinal() const { return false; }
};

} // namespace wispen
