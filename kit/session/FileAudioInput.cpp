#include "session/FileAudioInput.h"

#include "config/BoundedFile.h"
#include "voice/WavFile.h"

#include <QtEndian>

#include <vector>

namespace wispen {

namespace {

// An hour of 16 kHz mono 16-bit samples, the longest a WAV file may hold too.
constexpr qint64 kMaxRawBytes = 3600ll * 16000 * 2;

} // namespace

FileAudioInput::FileAudioInput(Clock& clock, PcmBuffer audio, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_audio(std::move(audio)) {}

FileAudioInput::~FileAudioInput() = default;

Result<PcmBuffer> FileAudioInput::load(const QString& path) {
    if (!path.endsWith(QLatin1String(".raw"), Qt::CaseInsensitive)) {
        return WavFile::read(path);
    }
    // Only a regular file, and no more than an hour of audio: a named pipe or a device here
    // would block or never end.
    const Result<QByteArray> read = readBoundedFile(path, kMaxRawBytes);
    if (!read) {
        return Error{read.error().message, 1};
    }
    const QByteArray& bytes = read.value();
    std::vector<float> samples(static_cast<std::size_t>(bytes.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const qint16 sample = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
        samples[i] = static_cast<float>(sample) / 32768.0f;
    }
    if (samples.empty()) {
        return Error{QStringLiteral("%1 holds no audio").arg(path), 1};
    }
    return PcmBuffer(std::move(samples), 16000, 1);
}

QCoro::Task<bool> FileAudioInput::isAuthorized() {
    co_return true;
}

QCoro::Task<std::optional<Error>> FileAudioInput::start(std::optional<quint32>,
                                                        BufferHandler onBuffer) {
    m_playTask.start([this, onBuffer = std::move(onBuffer)](CancellationToken token) {
        return play(onBuffer, token);
    });
    co_return std::nullopt;
}

void FileAudioInput::stop() {
    m_playTask.cancel();
}

QCoro::Task<> FileAudioInput::play(BufferHandler onBuffer, CancellationToken token) {
    const int channels = m_audio.channels();
    const int rate = m_audio.sampleRate();
    const auto samples = m_audio.samples();
    const qsizetype frames = m_audio.frames();
    const Clock::TimePoint started = m_clock.now();
    for (qsizetype first = 0; first < frames; first += kBufferFrames) {
        const qsizetype count = std::min<qsizetype>(kBufferFrames, frames - first);
        std::vector<float> chunk(samples.begin() + first * channels,
                                 samples.begin() + (first + count) * channels);
        onBuffer(PcmBuffer(std::move(chunk), rate, channels));
        // Real-time pace: the next buffer is due when this one would have been recorded.
        const auto due = started + std::chrono::milliseconds((first + count) * 1000 / rate);
        const auto wait = std::chrono::duration_cast<Clock::Duration>(due - m_clock.now());
        if (wait.count() > 0) {
            const SleepResult slept = co_await m_clock.sleep(wait, token);
            if (slept == SleepResult::Cancelled) {
                co_return;
            }
        }
        if (token.isCancelled()) {
            co_return;
        }
    }
    Q_EMIT finished();
}

} // namespace wispen
