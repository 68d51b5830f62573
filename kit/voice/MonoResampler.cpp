#include "voice/MonoResampler.h"

#include <soxr.h>

namespace wispen {

MonoResampler::MonoResampler(int outputRate)
    : m_outputRate(outputRate) {}

MonoResampler::~MonoResampler() {
    reset();
}

void MonoResampler::reset() {
    if (m_soxr) {
        soxr_delete(m_soxr);
        m_soxr = nullptr;
    }
    m_inputRate = 0;
}

void MonoResampler::process(const PcmBuffer& buffer, std::vector<float>& out) {
    const int channels = buffer.channels();
    const qsizetype frames = buffer.frames();
    if (frames == 0 || buffer.sampleRate() <= 0) {
        return;
    }
    if (buffer.sampleRate() != m_inputRate) {
        flush(out);
        m_inputRate = buffer.sampleRate();
        if (m_inputRate != m_outputRate) {
            soxr_error_t error = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            m_soxr = soxr_create(m_inputRate, m_outputRate, 1, &error, &io, &quality, nullptr);
            if (error) {
                m_soxr = nullptr;
            }
        }
    }

    const auto samples = buffer.samples();
    m_mono.resize(std::size_t(frames));
    for (qsizetype f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sum += samples[std::size_t(f * channels + c)];
        }
        m_mono[std::size_t(f)] = sum / float(channels);
    }

    if (!m_soxr) {
        out.insert(out.end(), m_mono.begin(), m_mono.end());
        return;
    }
    std::size_t offset = 0;
    while (offset < m_mono.size()) {
        const std::size_t room =
            std::size_t(double(m_mono.size() - offset) * m_outputRate / m_inputRate) + 256;
        const std::size_t start = out.size();
        out.resize(start + room);
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(m_soxr,
                                                m_mono.data() + offset,
                                                m_mono.size() - offset,
                                                &used,
                                                out.data() + start,
                                                room,
                                                &made);
        out.resize(start + made);
        offset += used;
        if (error || (used == 0 && made == 0)) {
            break;
        }
    }
}

void MonoResampler::flush(std::vector<float>& out) {
    if (!m_soxr) {
        reset();
        return;
    }
    constexpr std::size_t kChunk = 4096;
    while (true) {
        const std::size_t start = out.size();
        out.resize(start + kChunk);
        std::size_t made = 0;
        soxr_process(m_soxr, nullptr, 0, nullptr, out.data() + start, kChunk, &made);
        out.resize(start + made);
        if (made == 0) {
            break;
        }
    }
    reset();
}

} // namespace wispen
