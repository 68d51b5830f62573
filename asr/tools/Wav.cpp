#include "Wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace parakeet::tools {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

bool readWav(const std::string& path, Wav* wav, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open '" + path + "'";
        return false;
    }
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
        std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        *error = "'" + path + "' is not a WAVE file";
        return false;
    }
    int format = 0, bits = 0;
    std::size_t pos = 12;
    while (pos + 8 <= data.size()) {
        const std::uint32_t size = le32(&data[pos + 4]);
        const std::size_t body = pos + 8;
        const std::size_t avail = std::min<std::size_t>(size, data.size() - body);
        if (std::memcmp(&data[pos], "fmt ", 4) == 0 && avail >= 16) {
            format = le16(&data[body]);
            wav->channels = le16(&data[body + 2]);
            wav->sampleRate = static_cast<int>(le32(&data[body + 4]));
            bits = le16(&data[body + 14]);
            if (format == 0xFFFE && avail >= 26) {
                format = le16(&data[body + 24]); // WAVE_FORMAT_EXTENSIBLE: sub-format tag
            }
        } else if (std::memcmp(&data[pos], "data", 4) == 0) {
            if (wav->channels <= 0 || wav->sampleRate <= 0) {
                *error = "'" + path + "': data before a valid fmt chunk";
                return false;
            }
            const unsigned char* p = &data[body];
            if (format == 1 && bits == 16) {
                for (std::size_t k = 0; k + 2 <= avail; k += 2) {
                    wav->samples.push_back(static_cast<std::int16_t>(le16(p + k)) / 32768.0f);
                }
            } else if (format == 1 && bits == 32) {
                for (std::size_t k = 0; k + 4 <= avail; k += 4) {
                    wav->samples.push_back(static_cast<std::int32_t>(le32(p + k)) / 2147483648.0f);
                }
            } else if (format == 3 && bits == 32) {
                for (std::size_t k = 0; k + 4 <= avail; k += 4) {
                    float f;
                    std::memcpy(&f, p + k, 4);
                    wav->samples.push_back(f);
                }
            } else {
                *error =
                    "'" + path + "': unsupported sample format (16/32-bit PCM or 32-bit float)";
                return false;
            }
            return true;
        }
        pos = body + size + (size & 1);
    }
    *error = "'" + path + "' has no data chunk";
    return false;
}

} // namespace parakeet::tools
