#pragma once

#include "session/AudioInput.h"
#include "session/SpeechInput.h"

#include <atomic>
#include <optional>

namespace wispen::test {

// Speech recognition as a test scripts it: the live transcript is set by the test, finalize()
// returns `finalText` (or the live transcript when unset).
class ScriptedSpeech final : public SpeechInput {
    Q_OBJECT

public:
    bool startSucceeds = true;
    std::optional<QString> finalText;

    int starts = 0;
    int stops = 0;
    int finalizes = 0;
    std::atomic<int> buffersFed{0};

    void setLive(const QString& committed, const QString& volatileText = {});

    TranscriptState transcript() const override { return m_transcript; }
    void resetTranscript() override;
    QCoro::Task<bool> start() override;
    void feedAudio(const PcmBuffer& buffer) override;
    QCoro::Task<QString> finalize() override;
    void stop() override;

private:
    void setTranscript(const TranscriptState& state);

    TranscriptState m_transcript;
};

// An audio input that delivers nothing on its own; the test feeds buffers through feed().
class ScriptedAudioInput final : public AudioInput {
public:
    bool authorized = true;
    std::optional<Error> startError;

    int starts = 0;
    int stops = 0;
    std::optional<quint32> lastDeviceID;
    bool isRunning = false;

    void feed(const PcmBuffer& buffer);

    QCoro::Task<bool> isAuthorized() override;
    QCoro::Task<std::optional<Error>> start(std::optional<quint32> deviceID,
                                            BufferHandler onBuffer) override;
    void stop() override;

private:
    BufferHandler m_handler;
};

} // namespace wispen::test
