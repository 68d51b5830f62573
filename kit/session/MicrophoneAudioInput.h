#pragma once

#include "session/AudioInput.h"

#include <memory>

namespace wispen {

class AudioRecorder;

// The microphone: the audio server's input, recorded by AudioRecorder.
class MicrophoneAudioInput final : public AudioInput {
public:
    MicrophoneAudioInput();
    ~MicrophoneAudioInput() override;
    Q_DISABLE_COPY_MOVE(MicrophoneAudioInput)

    QCoro::Task<bool> isAuthorized() override;
    QCoro::Task<std::optional<Error>> start(std::optional<quint32> deviceID,
                                            BufferHandler onBuffer) override;
    void stop() override;

private:
    std::unique_ptr<AudioRecorder> m_recorder;
};

} // namespace wispen
