#pragma once

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace wispen {

// One block of captured audio: interleaved 32-bit float samples in the device's own sample rate
// and channel count. The samples are immutable and shared, so a buffer is cheap to copy and safe
// to hand from the capture thread to any other thread.
class PcmBuffer {
public:
    PcmBuffer() = default;
    PcmBuffer(std::vector<float> interleaved, int sampleRate, int channels)
        : m_samples(std::make_shared<const std::vector<float>>(std::move(interleaved)))
        , m_sampleRate(sampleRate)
        , m_channels(channels) {}

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    bool isEmpty() const { return frames() == 0; }

    qsizetype frames() const {
        return m_samples && m_channels > 0 ? qsizetype(m_samples->size()) / m_channels : 0;
    }

    // frames() × channels() samples, frame after frame.
    std::span<const float> samples() const {
        return m_samples ? std::span<const float>(*m_samples) : std::span<const float>();
    }

    double durationSeconds() const {
        return m_sampleRate > 0 ? double(frames()) / m_sampleRate : 0.0;
    }

    bool operator==(const PcmBuffer& other) const {
        return m_sampleRate == other.m_sampleRate && m_channels == other.m_channels &&
               std::equal(samples().begin(),
                          samples().end(),
                          other.samples().begin(),
                          other.samples().end());
    }

private:
    std::shared_ptr<const std::vector<float>> m_samples;
    int m_sampleRate = 0;
    int m_channels = 0;
};

} // namespace wispen
