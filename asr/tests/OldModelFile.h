#pragma once

// Model files as the engine wrote them before the tensor table had a layout byte (format
// version 1, everything row-major): made from a current fp32 file by dropping that byte from
// every entry, with the tensors left where they are.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace parakeet::test {

// False when `from` is not a current model file whose tensors are all row-major.
inline bool writeVersion1Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 32;
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (b.size() < 40 || u32(8) != 2) {
        return false;
    }
    std::uint64_t headerEnd = 0;
    std::memcpy(&headerEnd, b.data() + 16, 8);
    const std::uint32_t metaCount = u32(pos);
    pos += 4;
    for (std::uint32_t k = 0; k < 2 * metaCount; ++k) {
        pos += 4 + u32(pos);
    }
    const std::uint32_t tensors = u32(pos);
    pos += 4;
    std::string header = b.substr(0, pos);
    header[8] = 1;
    for (std::uint32_t k = 0; k < tensors; ++k) {
        std::uint16_t nameLength = 0;
        std::memcpy(&nameLength, b.data() + pos, 2);
        const std::size_t layoutAt = pos + 2 + nameLength + 1;
        if (b[layoutAt] != 0) {
            return false;
        }
        const auto rank = static_cast<std::uint8_t>(b[layoutAt + 1]);
        const std::size_t end = layoutAt + 2 + 8u * rank + 16;
        header += b.substr(pos, layoutAt - pos);
        header += b.substr(layoutAt + 1, end - layoutAt - 1);
        pos = end;
    }
    if (pos != headerEnd) {
        return false;
    }
    const std::uint64_t newEnd = header.size();
    std::memcpy(header.data() + 16, &newEnd, 8);
    header.resize(pos, '\0'); // the tensors stay at their offsets
    std::ofstream(to, std::ios::binary) << header << b.substr(pos);
    return true;
}

} // namespace parakeet::test
