#pragma once

#include "voice/PcmBuffer.h"
#include "voice/TranscriptionEngine.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace wispen {

// What a dictation needs of speech recognition: a live transcript that it resets at key-down,
// start, audio, and the final text (or an abort).
class SpeechInput : public QObject {
    Q_OBJECT
    Q_PROPERTY(wispen::TranscriptState transcript READ transcript NOTIFY transcriptChanged)

public:
    using QObject::QObject;

    virtual TranscriptState transcript() const = 0;
    // Back to empty committed and volatile text, not final.
    virtual void resetTranscript() = 0;
    // True when recognition runs.
    virtual QCoro::Task<bool> start() = 0;
    // Any thread, never blocks.
    virtual void feedAudio(const PcmBuffer& buffer) = 0;
    // Ends recognition; the final transcript.
    virtual QCoro::Task<QString> finalize() = 0;
    // Ends recognition at once, no result.
    virtual void stop() = 0;

Q_SIGNALS:
    void transcriptChanged();
};

} // namespace wispen
