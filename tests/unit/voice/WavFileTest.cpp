#include "voice/WavFile.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

// A WAV file with the given format code, bit depth and raw sample bytes; extensible wraps the
// format code in a WAVE_FORMAT_EXTENSIBLE header.
QByteArray wav(quint16 format,
               int channels,
               int rate,
               int bits,
               const QByteArray& data,
               bool extensible = false) {
    QByteArray fmt(extensible ? 40 : 16, '\0');
    auto* f = reinterpret_cast<uchar*>(fmt.data());
    qToLittleEndian<quint16>(extensible ? 0xFFFE : format, f);
    qToLittleEndian<quint16>(quint16(channels), f + 2);
    qToLittleEndian<quint32>(quint32(rate), f + 4);
    qToLittleEndian<quint32>(quint32(rate * channels * bits / 8), f + 8);
    qToLittleEndian<quint16>(quint16(channels * bits / 8), f + 12);
    qToLittleEndian<quint16>(quint16(bits), f + 14);
    if (extensible) {
        qToLittleEndian<quint16>(22, f + 16);
        qToLittleEndian<quint16>(format, f + 24);
    }
    QByteArray out = "RIFF" + QByteArray(4, '\0') + "WAVE";
    const auto chunk = [&](const char* id, const QByteArray& body) {
        QByteArray size(4, '\0');
        qToLittleEndian<quint32>(quint32(body.size()), size.data());
        out += QByteArray(id, 4) + size + body;
        if (body.size() % 2) {
            out += '\0';
        }
    };
    chunk("fmt ", fmt);
    chunk("LIST", QByteArray("odd", 3)); // an unrelated chunk with padding
    chunk("data", data);
    return out;
}

template <typename T>
QByteArray bytesOf(std::initializer_list<T> values) {
    QByteArray out;
    for (T v : values) {
        QByteArray b(sizeof(T), '\0');
        qToLittleEndian<T>(v, b.data());
        out += b;
    }
    return out;
}

} // namespace

TEST(WavFile, DecodesSampleFormatsToFloat) {
    struct Case {
        const char* name;
        QByteArray file;
        int rate;
        int channels;
        std::vector<float> samples;
    };
    const std::vector<Case> cases{
        {"16-bit mono",
         wav(1, 1, 16000, 16, bytesOf<qint16>({0, 16384, -32768})),
         16000,
         1,
         {0.0f, 0.5f, -1.0f}},
        {"16-bit stereo",
         wav(1, 2, 44100, 16, bytesOf<qint16>({16384, -16384})),
         44100,
         2,
         {0.5f, -0.5f}},
        {"float stereo",
         wav(3, 2, 48000, 32, bytesOf<float>({0.25f, -0.75f})),
         48000,
         2,
         {0.25f, -0.75f}},
        {"extensible float",
         wav(3, 1, 48000, 32, bytesOf<float>({0.125f}), true),
         48000,
         1,
         {0.125f}},
        {"24-bit",
         wav(1, 1, 8000, 24, QByteArray("\x00\x00\x40\x00\x00\xc0", 6)),
         8000,
         1,
         {0.5f, -0.5f}},
        {"8-bit", wav(1, 1, 8000, 8, QByteArray("\x80\xc0", 2)), 8000, 1, {0.0f, 0.5f}},
        {"a truncated frame is dropped",
         wav(1, 2, 16000, 16, bytesOf<qint16>({16384, 1, 2})),
         16000,
         2,
         {0.5f, 1.0f / 32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = WavFile::parse(c.file);
        ASSERT_TRUE(audio.ok()) << audio.error().message.toStdString();
        EXPECT_EQ(audio->sampleRate(), c.rate);
        EXPECT_EQ(audio->channels(), c.channels);
        const auto samples = audio->samples();
        ASSERT_EQ(samples.size() / std::size_t(c.channels),
                  c.samples.size() / std::size_t(c.channels));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_FLOAT_EQ(samples[i], c.samples[i]) << i;
        }
    }
}

TEST(WavFile, RejectsWhatItCannotDecode) {
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"not RIFF", QByteArray("hello world, this is not audio")},
        {"A-law", wav(6, 1, 8000, 8, QByteArray(4, '\0'))},
        {"12-bit", wav(1, 1, 8000, 12, QByteArray(4, '\0'))},
        {"no channels", wav(1, 0, 8000, 16, QByteArray(4, '\0'))},
        {"no data chunk", wav(1, 1, 8000, 16, QByteArray()).left(12 + 8 + 16)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(WavFile::parse(bytes).ok());
    }
    EXPECT_FALSE(WavFile::read(QStringLiteral("/nonexistent.wav")).ok());
}

TEST(WavFile, RatesAndDurationsThatWouldExpandBeyondBoundsAreRefused) {
    // At 1 Hz, a 1 MB file declares six days of audio: resampled to 16 kHz that is gigabytes.
    struct Case {
        const char* name;
        QByteArray file;
        QString reason; // empty: accepted
    };
    const std::vector<Case> cases{
        {"1 Hz",
         wav(1, 1, 1, 16, QByteArray(1'000'000, '\0')),
         "not a usable WAV file: a sample rate of 1 Hz (usable: 4000 to 768000 Hz)"},
        {"a rate beyond any recording's",
         wav(1, 1, 2'000'000, 16, QByteArray(4, '\0')),
         "not a usable WAV file: a sample rate of 2000000 Hz (usable: 4000 to 768000 Hz)"},
        {"just over an hour",
         wav(1, 1, 4000, 8, QByteArray(4000 * 3601, '\x80')),
         "not a usable WAV file: 3601 s of audio (at most 3600 s are read)"},
        {"an hour at the lowest rate", wav(1, 1, 4000, 8, QByteArray(4000 * 3600, '\x80')), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = WavFile::parse(c.file);
        if (c.reason.isEmpty()) {
            ASSERT_TRUE(audio.ok()) << audio.error().message.toStdString();
            EXPECT_EQ(audio->durationSeconds(), 3600.0);
        } else {
            ASSERT_FALSE(audio.ok());
            EXPECT_EQ(audio.error().message, c.reason);
        }
    }
    // Only regular files are read: a device would never end.
    const auto device = WavFile::read(QStringLiteral("/dev/zero"));
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message, "/dev/zero is a device, not a regular file");
}
