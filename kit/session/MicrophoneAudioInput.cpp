#include "session/MicrophoneAudioInput.h"

#include "context/Permissions.h"
#include "voice/AudioRecorder.h"

namespace wispen {

MicrophoneAudioInput::MicrophoneAudioInput()
    : m_recorder(std::make_unique<AudioRecorder>()) {}

MicrophoneAudioInput::~MicrophoneAudioInput() = default;

QCoro::Task<bool> MicrophoneAudioInput::isAuthorized() {
    const PermissionStatus status = co_await Permissions::microphoneStatus();
    co_return status == PermissionStatus::Granted;
}

QCoro::Task<std::optional<Error>> MicrophoneAudioInput::start(std::optional<quint32> deviceID,
                                                              BufferHandler onBuffer) {
    const auto started = co_await m_recorder->start(deviceID, std::move(onBuffer));
    if (!started) {
        co_return started.error();
    }
    co_return std::nullopt;
}

void MicrophoneAudioInput::stop() {
    m_recorder->stop();
}

} // namespace wispen
