#pragma once

#include <string>
#include <vector>

namespace parakeet::tools {

struct Wav {
    std::vector<float> samples; // interleaved
    int sampleRate = 0;
    int channels = 0;
};

// Reads RIFF WAVE with 16-bit or 32-bit integer PCM or 32-bit float samples.
bool readWav(const std::string& path, Wav* wav, std::string* error);

} // namespace parakeet::tools
