#include "Bf16Panels.h"

#include "CpuFeatures.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 headers trip its own uninitialised-value checks (_mm512_undefined_*).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define PARAKEET_X86 1
#endif

namespace parakeet::detail {

std::uint16_t toBf16(float v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        return static_cast<std::uint16_t>((bits >> 16) | 0x40u); // quiet NaN
    }
    if ((bits & 0x7f800000u) == 0) {
        // Subnormals become zero of the same sign, as vcvtneps2bf16 makes them: weights rounded
        // here and there (a converter on a CPU without AVX512-BF16, a row's tail) agree bit for
        // bit.
        return static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    }
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

float fromBf16(std::uint16_t v) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
}

namespace {

#if PARAKEET_X86
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void
roundRowAvx512(const float* x, int k, std::uint16_t* out) {
    int i = 0;
    for (; i + 16 <= k; i += 16) {
        const __m256bh v = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), (__m256i)v);
    }
    for (; i < k; ++i) {
        out[i] = toBf16(x[i]);
    }
}
#endif

// x[0:k] to bfloat16, rounded to nearest even.
void roundRow(const float* x, int k, std::uint16_t* out) {
#if PARAKEET_X86
    if (cpuFeatures().avx512bf16) {
        roundRowAvx512(x, k, out);
        return;
    }
#endif
    for (int i = 0; i < k; ++i) {
        out[i] = toBf16(x[i]);
    }
}

} // namespace

std::size_t bf16PanelBytes(std::int64_t n, std::int64_t k) {
    const auto panels = static_cast<std::size_t>((n + kPanel - 1) / kPanel);
    const auto kPad = static_cast<std::size_t>((k + 1) / 2 * 2);
    return panels * kPad * kPanel * 2;
}

void roundRowsToBf16(const float* x, int ldx, int rows, int k, std::uint16_t* out, int ldo) {
    const int kPad = (k + 1) / 2 * 2;
    for (int r = 0; r < rows; ++r) {
        std::uint16_t* dst = out + static_cast<std::size_t>(r) * ldo;
        roundRow(x + static_cast<std::size_t>(r) * ldx, k, dst);
        std::fill(dst + k, dst + kPad, std::uint16_t{0});
    }
}

void packBf16PanelColumns(const float* w, int ldw, int o0, int o1, int k, std::uint8_t* panels) {
    const int kPad = (k + 1) / 2 * 2;
    const std::size_t panelBytes = static_cast<std::size_t>(kPad) * kPanel * 2;
    // A row is rounded whole, then its pairs are spread over the panel as 32-bit words. The
    // buffer is the calling thread's own and grows to the widest row: packing per call
    // allocates nothing.
    thread_local std::vector<std::uint16_t> rounded;
    if (rounded.size() < static_cast<std::size_t>(kPad)) {
        rounded.resize(static_cast<std::size_t>(kPad));
    }
    for (int o = o0; o < o1; ++o) {
        roundRowsToBf16(w + static_cast<std::size_t>(o) * ldw, ldw, 1, k, rounded.data(), kPad);
        auto* panel = reinterpret_cast<std::uint32_t*>(
                          panels + static_cast<std::size_t>(o / kPanel) * panelBytes) +
                      o % kPanel;
        for (int q = 0; q < kPad / 2; ++q) {
            std::uint32_t pair;
            std::memcpy(&pair, rounded.data() + 2 * q, 4);
            panel[static_cast<std::size_t>(q) * kPanel] = pair;
        }
    }
}

void packBf16Panels(const float* w, int n, int k, std::uint8_t* out) {
    // The columns past n of the last panel stay zero.
    std::memset(out, 0, bf16PanelBytes(n, k));
    packBf16PanelColumns(w, k, 0, n, k, out);
}

void unpackBf16Panels(const std::uint8_t* panels, int n, int k, float* out) {
    const int kPad = (k + 1) / 2 * 2;
    const std::size_t panelBytes = static_cast<std::size_t>(kPad) * kPanel * 2;
    for (int o = 0; o < n; ++o) {
        const auto* panel = reinterpret_cast<const std::uint32_t*>(
                                panels + static_cast<std::size_t>(o / kPanel) * panelBytes) +
                            o % kPanel;
        float* row = out + static_cast<std::size_t>(o) * k;
        for (int q = 0; q < kPad / 2; ++q) {
            const std::uint32_t pair = panel[static_cast<std::size_t>(q) * kPanel];
            row[2 * q] = fromBf16(static_cast<std::uint16_t>(pair & 0xffffu));
            if (2 * q + 1 < k) {
                row[2 * q + 1] = fromBf16(static_cast<std::uint16_t>(pair >> 16));
            }
        }
    }
}

} // namespace parakeet::detail
