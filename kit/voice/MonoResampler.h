#pragma once

#include "voice/PcmBuffer.h"

#include <vector>

struct soxr;

namespace wispen {

// Turns buffers of any rate and channel count into mono float samples at one target rate
// (channels averaged, then resampled with libsoxr). Keeps filter state between buffers, so a
// stream converts without seams; a change of input format starts a new filter after flushing
// the old one. Not thread-safe: one owner.
class MonoResampler {
public:
    explicit MonoResampler(int outputRate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Appends the converted samples of `buffer` to `out`.
    void process(const PcmBuffer& buffer, std::vector<float>& out);
    // Appends what the filter still holds (end of the stream); the next buffer starts afresh.
    void flush(std::vector<float>& out);

    int outputRate() const { return m_outputRate; }

private:
    void reset();

    int m_outputRate;
    int m_inputRate = 0;
    struct soxr* m_soxr = nullptr;
    std::vector<float> m_mono;
};

} // namespace wispen
