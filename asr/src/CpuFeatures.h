#pragma once

#include <string>

namespace parakeet::detail {

// What this CPU can run (checked once).
struct CpuFeatures {
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512bf16 = false;
    bool avx512vnni = false;
    bool amxBf16 = false;
    bool amxInt8 = false;
    std::string describe() const;
};
const CpuFeatures& cpuFeatures();

} // namespace parakeet::detail
