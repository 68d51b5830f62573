#pragma once

#include "session/SpeechInput.h"

namespace wispen {

class SpeechTranscriber;

// The application's speech input: the transcriber that picks the built-in recogniser or the local
// Parakeet model for every dictation and publishes the live transcript.
class TranscriberSpeechInput final : public SpeechInput {
    Q_OBJECT

public:
    explicit TranscriberSpeechInput(SpeechTranscriber& transcriber, QObject* parent = nullptr);

    TranscriptState transcript() const override;
    void resetTranscript() override;
    QCoro::Task<bool> start() override;
    void feedAudio(const PcmBuffer& buffer) override;
    QCoro::Task<QString> finalize() override;
    void stop() override;

    SpeechTranscriber& transcriber() const { return m_transcriber; }

private:
    SpeechTranscriber& m_transcriber;
};

} // namespace wispen
