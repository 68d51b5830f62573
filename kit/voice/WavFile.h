#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QString>

namespace wispen {

// Reads RIFF/WAVE files: integer PCM of 8, 16, 24 or 32 bits and IEEE float of 32 or 64 bits,
// plain or in the extensible header, any rate and channel count. Samples come out as 32-bit
// float in [-1, 1], interleaved.
namespace WavFile {

Result<PcmBuffer> read(const QString& path);
Result<PcmBuffer> parse(const QByteArray& bytes);

} // namespace WavFile

} // namespace wispen
