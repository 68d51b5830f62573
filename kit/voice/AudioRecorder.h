#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace wispen {

class PulseCapture;

// Captures the microphone and hands every buffer, unchanged, to a callback on the capture
// thread: 2048 frames of 32-bit float in the input's own rate and channel count.
class AudioRecorder final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
public:
    static constexpr int kBufferFrames = 2048;
    using BufferHandler = std::function<void(const PcmBuffer&)>;

    struct Format {
        quint32 deviceID = 0;
        QString deviceName;
        int sampleRate = 0;
        int channels = 0;
    };

    explicit AudioRecorder(QObject* parent = nullptr);
    ~AudioRecorder() override;
    Q_DISABLE_COPY_MOVE(AudioRecorder)

    // `deviceID` is an audio server source index; absent means the default input. A capture
    // already running is stopped first. The error's message reads well after "Failed to start
    // recording: ".
    QCoro::Task<Result<Format>> start(std::optional<quint32> deviceID, BufferHandler onBuffer);

    // Ends capture; when it returns no more buffers arrive. Harmless when not recording.
    void stop();

    bool isRecording() const { return m_capture != nullptr; }

Q_SIGNALS:
    void isRecordingChanged();

private:
    std::unique_ptr<PulseCapture> m_capture;
    std::uint64_t m_generation = 0;
};

} // namespace wispen
