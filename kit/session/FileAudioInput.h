#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "session/AudioInput.h"

#include <QObject>

namespace wispen {

// A recording played in place of the microphone: 2048-frame buffers at real-time pace from
// start(), then `finished`. For headless dictations and tests.
class FileAudioInput final : public QObject, public AudioInput {
    Q_OBJECT

public:
    static constexpr int kBufferFrames = 2048;

    FileAudioInput(Clock& clock, PcmBuffer audio, QObject* parent = nullptr);
    ~FileAudioInput() override;
    Q_DISABLE_COPY_MOVE(FileAudioInput)

    // A WAV file, or headerless 16 kHz mono 16-bit little-endian samples (".raw", as speech
    // corpora ship them) of at most an hour; only regular files are read.
    static Result<PcmBuffer> load(const QString& path);

    QCoro::Task<bool> isAuthorized() override;
    QCoro::Task<std::optional<Error>> start(std::optional<quint32> deviceID,
                                            BufferHandler onBuffer) override;
    void stop() override;

Q_SIGNALS:
    // The last buffer has been delivered.
    void finished();

private:
    QCoro::Task<> play(BufferHandler onBuffer, CancellationToken token);

    Clock& m_clock;
    PcmBuffer m_audio;
    TaskHandle m_playTask;
};

} // namespace wispen
