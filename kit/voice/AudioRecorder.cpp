#include "voice/AudioRecorder.h"

#include "async/Completion.h"
#include "voice/pulse/PulseCapture.h"

#include <QPointer>

namespace wispen {

AudioRecorder::AudioRecorder(QObject* parent)
    : QObject(parent) {}

AudioRecorder::~AudioRecorder() {
    m_capture.reset();
}

QCoro::Task<Result<AudioRecorder::Format>> AudioRecorder::start(std::optional<quint32> deviceID,
                                                                BufferHandler onBuffer) {
    stop();
    const std::uint64_t generation = ++m_generation;
    auto started = Completion<Result<PulseCapture::Format>>::create();
    m_capture = std::make_unique<PulseCapture>(deviceID, kBufferFrames, std::move(onBuffer));
    Q_EMIT isRecordingChanged();

    // The capture thread answers once; the answer is taken over to this thread.
    QPointer<AudioRecorder> self(this);
    m_capture->start([started](Result<PulseCapture::Format> result) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [started, result = std::move(result)] { started->resolve(result); },
            Qt::QueuedConnection);
    });
    const Result<PulseCapture::Format> result = co_await started->wait();
    if (!self || generation != m_generation) {
        co_return Error{QStringLiteral("recording was stopped before it started")};
    }
    if (!result) {
        stop();
        co_return result.error();
    }
    co_return Format{result->sourceIndex, result->sourceName, result->sampleRate, result->channels};
}

void AudioRecorder::stop() {
    if (!m_capture) {
        return;
    }
    ++m_generation;
    m_capture.reset();
    Q_EMIT isRecordingChanged();
}

} // namespace wispen
