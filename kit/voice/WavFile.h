#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QString>

namespace wispen {

// Reads RIFF/WAVE files: integer PCM of 8, 16, 24 or 32 bits and IEEE float of 32 or 64 bits,
// plain or in the extensible header, any channel count, rates from 4 kHz to 768 kHz, at most one
// hour (the engines resample to 16 kHz in memory) in a regular file of at most 1 GiB. Samples
// come out as 32-bit float in [-1, 1], interleaved.
namespace WavFile {

Result<PcmBuffer> read(const QString& path);
Result<PcmBuffer> parse(const QByteArray& bytes);

} // namespace WavFile

} // namespace wispen
