#include "voice/WavFile.h"

#include "config/BoundedFile.h"

#include <QtEndian>

#include <cstring>
#include <vector>

namespace wispen::WavFile {

namespace {

constexpr quint16 kFormatPcm = 1;
constexpr quint16 kFormatFloat = 3;
constexpr quint16 kFormatExtensible = 0xFFFE;
// The engines resample everything to 16 kHz in memory: a bounded duration bounds that, and a
// rate far below any recording's would make a small file expand many thousand times.
constexpr int kMinSampleRate = 4000;
constexpr int kMaxSampleRate = 768000;
constexpr double kMaxSeconds = 3600;
constexpr qint64 kMaxFileBytes = 1024ll * 1024 * 1024;

Error invalid(const QString& why) {
    return Error{QStringLiteral("not a usable WAV file: ") + why};
}

} // namespace

Result<PcmBuffer> read(const QString& path) {
    const auto bytes = readBoundedFile(path, kMaxFileBytes);
    if (!bytes) {
        return bytes.error();
    }
    return parse(*bytes);
}

Result<PcmBuffer> parse(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        return invalid(QStringLiteral("no RIFF/WAVE header"));
    }

    quint16 format = 0;
    int channels = 0;
    int sampleRate = 0;
    int bits = 0;
    const uchar* sampleData = nullptr;
    qsizetype sampleBytes = 0;

    qsizetype offset = 12;
    while (offset + 8 <= size) {
        const uchar* chunk = data + offset;
        const qsizetype chunkSize = qFromLittleEndian<quint32>(chunk + 4);
        const qsizetype available = std::min<qsizetype>(chunkSize, size - offset - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (available < 16) {
                return invalid(QStringLiteral("short format chunk"));
            }
            format = qFromLittleEndian<quint16>(chunk + 8);
            channels = qFromLittleEndian<quint16>(chunk + 10);
            sampleRate = int(qFromLittleEndian<quint32>(chunk + 12));
            bits = qFromLittleEndian<quint16>(chunk + 22);
            if (format == kFormatExtensible) {
                if (available < 26) {
                    return invalid(QStringLiteral("short extensible format chunk"));
                }
                // The first two bytes of the sub-format GUID hold the format code.
                format = qFromLittleEndian<quint16>(chunk + 8 + 24);
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            sampleData = chunk + 8;
            sampleBytes = available;
        }
        // Chunks are padded to an even size.
        offset += 8 + chunkSize + (chunkSize & 1);
    }

    if (format == 0) {
        return invalid(QStringLiteral("no format chunk"));
    }
    if (!sampleData) {
        return invalid(QStringLiteral("no data chunk"));
    }
    if (channels <= 0 || sampleRate <= 0) {
        return invalid(QStringLiteral("%1 channels at %2 Hz").arg(channels).arg(sampleRate));
    }
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate) {
        return invalid(QStringLiteral("a sample rate of %1 Hz (usable: %2 to %3 Hz)")
                           .arg(sampleRate)
                           .arg(kMinSampleRate)
                           .arg(kMaxSampleRate));
    }
    const bool isInt =
        format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool isFloat = format == kFormatFloat && (bits == 32 || bits == 64);
    if (!isInt && !isFloat) {
        return invalid(
            QStringLiteral("unsupported sample format %1 with %2 bits").arg(format).arg(bits));
    }

    const int bytesPerSample = bits / 8;
    const qsizetype frames = sampleBytes / bytesPerSample / channels;
    if (double(frames) / sampleRate > kMaxSeconds) {
        return invalid(QStringLiteral("%1 s of audio (at most %2 s are read)")
                           .arg(qint64(double(frames) / sampleRate))
                           .arg(kMaxSeconds));
    }
    const qsizetype count = frames * channels;
    std::vector<float> samples(std::size_t(count), 0.0f);
    for (qsizetype i = 0; i < count; ++i) {
        const uchar* p = sampleData + i * bytesPerSample;
        float value = 0.0f;
        if (isFloat) {
            value = bits == 32 ? qFromLittleEndian<float>(p) : float(qFromLittleEndian<double>(p));
        } else if (bits == 8) {
            value = (float(p[0]) - 128.0f) / 128.0f;
        } else if (bits == 16) {
            value = float(qFromLittleEndian<qint16>(p)) / 32768.0f;
        } else if (bits == 24) {
            const qint32 raw =
                qint32(quint32(p[0]) << 8 | quint32(p[1]) << 16 | quint32(p[2]) << 24);
            value = float(raw >> 8) / 8388608.0f;
        } else {
            value = float(double(qFromLittleEndian<qint32>(p)) / 2147483648.0);
        }
        samples[std::size_t(i)] = value;
    }
    return PcmBuffer(std::move(samples), sampleRate, channels);
}

} // namespace wispen::WavFile
