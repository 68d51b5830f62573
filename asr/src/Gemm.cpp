#include "Gemm.h"

#include <algorithm>
#include <bit>
#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers trip its own uninitialised-value checks (_mm512_undefined_*), and the
// kernels' vector arguments between functions of the same target make it warn about an ABI that
// no other translation unit sees.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wpsabi"
#include <immintrin.h>
#define PARAKEET_X86 1
#endif

namespace parakeet::detail {

Precision bestPrecision() {
    return cpuFeatures().avx512bf16 ? Precision::Bf16 : Precision::Fp32;
}

void PackedMatrix::Free::operator()(void* p) const {
    std::free(p);
}

PackedMatrix::PackedMatrix(const WeightSource& source, int n, int k, Precision precision) {
    if (!source.bf16Panels) {
        *this = PackedMatrix(source.rows, n, k, precision);
        return;
    }
    m_precision = precision == Precision::Auto ? Precision::Fp32 : precision;
    m_n = n;
    m_k = k;
    if (m_precision == Precision::Bf16) {
        m_kPad = (k + 1) / 2 * 2;
        m_panels = source.bf16Panels;
        return;
    }
    std::unique_ptr<float[]> wide(new float[static_cast<std::size_t>(n) * k]);
    unpackBf16Panels(source.bf16Panels, n, k, wide.get());
    if (m_precision == Precision::Fp32) {
        m_kPad = k;
        m_widened = std::move(wide);
        m_fp32 = m_widened.get();
        m_bytes = static_cast<std::size_t>(n) * k * sizeof(float);
        return;
    }
    PackedMatrix quantised(wide.get(), n, k, m_precision);
    quantised.m_fp32 = nullptr; // the widened values go now
    *this = std::move(quantised);
}

PackedMatrix::PackedMatrix(const float* w, int n, int k, Precision precision)
    : m_precision(precision == Precision::Auto ? Precision::Fp32 : precision)
    , m_n(n)
    , m_k(k)
    , m_fp32(w) {
    if (m_precision == Precision::Fp32) {
        m_kPad = k;
        return;
    }
    const int step = m_precision == Precision::Bf16 ? 2 : 4;
    m_kPad = (k + step - 1) / step * step;
    const std::size_t panels = static_cast<std::size_t>((n + kPanel - 1) / kPanel);
    if (m_precision == Precision::Bf16) {
        m_bytes = bf16PanelBytes(n, k);
        m_packed.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, m_bytes)));
        m_panels = m_packed.get();
        packBf16Panels(w, n, k, m_packed.get());
        return;
    }
    m_bytes = panels * static_cast<std::size_t>(m_kPad) * kPanel;
    m_packed.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, m_bytes)));
    m_panels = m_packed.get();
    std::memset(m_packed.get(), 0, m_bytes);
    // int8: panel p, quad q: 16 columns x (k = 4q .. 4q + 3), one 64-byte vector; a symmetric
    // scale per output channel.
    // Scales and sums padded to whole panels, so the kernel reads them without masks.
    m_scale.reset(new float[panels * kPanel]());
    m_colSum.reset(new std::int32_t[panels * kPanel]());
    m_bytes += panels * kPanel * 8;
    auto* out = reinterpret_cast<std::int8_t*>(m_packed.get());
    for (int o = 0; o < n; ++o) {
        const float* row = w + static_cast<std::size_t>(o) * k;
        float maxAbs = 0;
        for (int i = 0; i < k; ++i) {
            maxAbs = std::max(maxAbs, std::fabs(row[i]));
        }
        const float scale = maxAbs > 0 ? maxAbs / 127.0f : 1.0f;
        const float inv = 1.0f / scale;
        std::int8_t* panel = out + static_cast<std::size_t>(o / kPanel) * m_kPad * kPanel;
        const int col = o % kPanel;
        std::int32_t sum = 0;
        for (int i = 0; i < k; ++i) {
            // |row[i] * inv| <= 127: rounding half away from zero stays in range.
            const float v = row[i] * inv;
            const int q = static_cast<int>(v + (v < 0 ? -0.5f : 0.5f));
            sum += q;
            panel[static_cast<std::size_t>(i / 4) * 4 * kPanel + col * 4 + (i & 3)] =
                static_cast<std::int8_t>(q);
        }
        m_scale[static_cast<std::size_t>(o)] = scale;
        m_colSum[static_cast<std::size_t>(o)] = sum;
    }
}

// ---------------------------------------------------------------------------------------------
// Kernels

namespace {

// Rows of x per micro-kernel call and panels (16 columns each) per call: 6 x 4 accumulators
// leave registers for the four weight vectors.
constexpr int kRowBlock = 6;
constexpr int kPanelBlock = 4;

// Scratch for the reduced activations of the calling thread; grows to the largest product.
template <typename T>
T* scratch(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) {
        buffer.resize(count);
    }
    return buffer.data();
}

#if PARAKEET_X86

#define PARAKEET_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define PARAKEET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
// Vector reinterpretations are C casts: std::bit_cast is a function compiled without these
// targets, which clang refuses to pass AVX-512 vectors to.

// x [rows, k] -> bf16 [rows, kPad] (zero padded), round to nearest even.
PARAKEET_BF16 void roundRowsBf16(const float* x, int rows, int k, int kPad, std::uint16_t* out) {
    for (int r = 0; r < rows; ++r) {
        const float* src = x + static_cast<std::size_t>(r) * k;
        std::uint16_t* dst = out + static_cast<std::size_t>(r) * kPad;
        int i = 0;
        for (; i + 16 <= k; i += 16) {
            const __m256bh v = _mm512_cvtneps_pbh(_mm512_loadu_ps(src + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), (__m256i)v);
        }
        for (; i < k; ++i) {
            dst[i] = toBf16(src[i]);
        }
        for (; i < kPad; ++i) {
            dst[i] = 0;
        }
    }
}

template <int MR, int NP>
PARAKEET_BF16 void microBf16(const std::uint16_t* x,
                             int ldx,
                             const std::uint8_t* panels,
                             std::size_t panelStride,
                             int pairs,
                             float* y,
                             int ldy,
                             bool accumulate,
                             __mmask16 firstMask,
                             __mmask16 lastMask) {
    __m512 acc[MR][NP];
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            acc[m][p] = _mm512_setzero_ps();
        }
    }
    for (int q = 0; q < pairs; ++q) {
        __m512bh w[NP];
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            w[p] = (__m512bh)_mm512_load_si512(panels + p * panelStride +
                                               static_cast<std::size_t>(q) * 64);
        }
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            std::int32_t pair;
            std::memcpy(&pair, x + static_cast<std::size_t>(m) * ldx + 2 * q, 4);
            const __m512bh xv = (__m512bh)_mm512_set1_epi32(pair);
#pragma GCC unroll 8
            for (int p = 0; p < NP; ++p) {
                acc[m][p] = _mm512_dpbf16_ps(acc[m][p], xv, w[p]);
            }
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
        float* row = y + static_cast<std::size_t>(m) * ldy;
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            const __mmask16 mask = static_cast<__mmask16>((p == 0 ? firstMask : 0xffff) &
                                                          (p == NP - 1 ? lastMask : 0xffff));
            __m512 v = acc[m][p];
            if (accumulate) {
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, row + p * kPanel));
            }
            _mm512_mask_storeu_ps(row + p * kPanel, mask, v);
        }
    }
}

// x [rows, k] -> u8 [rows, kPad] with x ~ (u8 - zero[r]) * scale[r]: the row's range, widened
// to include 0 (which stays exact), spread over all 256 levels; padding holds the zero point.
PARAKEET_VNNI void quantizeRowsU8(const float* x,
                                  int rows,
                                  int k,
                                  int kPad,
                                  std::uint8_t* out,
                                  float* scale,
                                  std::int32_t* zero) {
    for (int r = 0; r < rows; ++r) {
        const float* src = x + static_cast<std::size_t>(r) * k;
        std::uint8_t* dst = out + static_cast<std::size_t>(r) * kPad;
        __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
        int i = 0;
        for (; i + 16 <= k; i += 16) {
            const __m512 v = _mm512_loadu_ps(src + i);
            lo = _mm512_min_ps(lo, v);
            hi = _mm512_max_ps(hi, v);
        }
        float mn = _mm512_reduce_min_ps(lo), mx = _mm512_reduce_max_ps(hi);
        for (int j = i; j < k; ++j) {
            mn = std::min(mn, src[j]);
            mx = std::max(mx, src[j]);
        }
        const float s = mx > mn ? (mx - mn) / 255.0f : 1.0f;
        const int zp = static_cast<int>(std::clamp(std::lrint(-mn / s), 0L, 255L));
        scale[r] = s;
        zero[r] = zp;
        const __m512 inv = _mm512_set1_ps(1.0f / s);
        const __m512i zv = _mm512_set1_epi32(zp);
        const __m512i top = _mm512_set1_epi32(255);
        for (i = 0; i + 16 <= k; i += 16) {
            __m512i q = _mm512_add_epi32(
                _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(src + i), inv)), zv);
            q = _mm512_min_epi32(_mm512_max_epi32(q, _mm512_setzero_si512()), top);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm512_cvtepi32_epi8(q));
        }
        for (; i < k; ++i) {
            dst[i] = static_cast<std::uint8_t>(std::clamp(std::lrint(src[i] / s) + zp, 0L, 255L));
        }
        for (; i < kPad; ++i) {
            dst[i] = static_cast<std::uint8_t>(zp);
        }
    }
}

// acc += dot4(u8 x, s8 w) per 32-bit lane. Written out because GCC 12 copies the accumulator
// through the stack around every _mm512_dpbusd_epi32, which halves the kernel's speed.
PARAKEET_VNNI inline void dpbusd(__m512i& acc, __m512i x, __m512i w) {
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
}

template <int MR, int NP>
PARAKEET_VNNI void microInt8(const std::uint8_t* x,
                             int ldx,
                             const float* xScale,
                             const std::int32_t* xZero,
                             const std::uint8_t* panels,
                             std::size_t panelStride,
                             int quads,
                             const float* wScale,
                             const std::int32_t* colSum,
                             float* y,
                             int ldy,
                             bool accumulate,
                             __mmask16 firstMask,
                             __mmask16 lastMask) {
    __m512i acc[MR][NP];
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            acc[m][p] = _mm512_setzero_si512();
        }
    }
    for (int q = 0; q < quads; ++q) {
        __m512i w[NP];
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            w[p] = _mm512_load_si512(panels + p * panelStride + static_cast<std::size_t>(q) * 64);
        }
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            std::int32_t quad;
            std::memcpy(&quad, x + static_cast<std::size_t>(m) * ldx + 4 * q, 4);
            const __m512i xv = _mm512_set1_epi32(quad);
#pragma GCC unroll 8
            for (int p = 0; p < NP; ++p) {
                dpbusd(acc[m][p], xv, w[p]);
            }
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p) {
        const __mmask16 mask = static_cast<__mmask16>((p == 0 ? firstMask : 0xffff) &
                                                      (p == NP - 1 ? lastMask : 0xffff));
        const __m512 ws = _mm512_loadu_ps(wScale + p * kPanel);
        const __m512i cs = _mm512_loadu_si512(colSum + p * kPanel);
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            float* row = y + static_cast<std::size_t>(m) * ldy + p * kPanel;
            const __m512i shift = _mm512_mullo_epi32(cs, _mm512_set1_epi32(xZero[m]));
            __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(acc[m][p], shift)),
                                     _mm512_mul_ps(ws, _mm512_set1_ps(xScale[m])));
            if (accumulate) {
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, row));
            }
            _mm512_mask_storeu_ps(row, mask, v);
        }
    }
}

// Dispatch to the micro-kernel for (rows, panels) with compile-time sizes.
template <template <int, int> class K, int MR = kRowBlock>
struct Dispatch {
    template <typename... Args>
    static void run(int rows, int panels, Args&&... args) {
        if (rows == MR) {
            runPanels<MR>(panels, std::forward<Args>(args)...);
        } else if constexpr (MR > 1) {
            Dispatch<K, MR - 1>::run(rows, panels, std::forward<Args>(args)...);
        }
    }
    template <int R, typename... Args>
    static void runPanels(int panels, Args&&... args) {
        switch (panels) {
        case 1:
            K<R, 1>::call(std::forward<Args>(args)...);
            break;
        case 2:
            K<R, 2>::call(std::forward<Args>(args)...);
            break;
        case 3:
            K<R, 3>::call(std::forward<Args>(args)...);
            break;
        default:
            K<R, 4>::call(std::forward<Args>(args)...);
            break;
        }
    }
};

template <int MR, int NP>
struct Bf16Kernel {
    template <typename... Args>
    static void call(Args... args) {
        microBf16<MR, NP>(args...);
    }
};
template <int MR, int NP>
struct Int8Kernel {
    template <typename... Args>
    static void call(Args... args) {
        microInt8<MR, NP>(args...);
    }
};

#endif // PARAKEET_X86

} // namespace

void PackedMatrix::multiply(
    const float* x, int rows, int o0, int o1, float* y, int ldy, bool accumulate) const {
    if (rows <= 0 || o1 <= o0) {
        return;
    }
    if (m_precision == Precision::Fp32) {
        if (rows == 1) {
            cblas_sgemv(CblasRowMajor,
                        CblasNoTrans,
                        o1 - o0,
                        m_k,
                        1.0f,
                        m_fp32 + static_cast<std::size_t>(o0) * m_k,
                        m_k,
                        x,
                        1,
                        accumulate ? 1.0f : 0.0f,
                        y + o0,
                        1);
            return;
        }
        cblas_sgemm(CblasRowMajor,
                    CblasNoTrans,
                    CblasTrans,
                    rows,
                    o1 - o0,
                    m_k,
                    1.0f,
                    x,
                    m_k,
                    m_fp32 + static_cast<std::size_t>(o0) * m_k,
                    m_k,
                    accumulate ? 1.0f : 0.0f,
                    y + o0,
                    ldy);
        return;
    }
#if PARAKEET_X86
    const int p0 = o0 / kPanel, p1 = (o1 + kPanel - 1) / kPanel;
    const int tail = o1 - (p1 - 1) * kPanel; // columns used in the last panel
    const auto masks = [&](int p, int np, __mmask16* first, __mmask16* last) {
        *first = p == p0 ? static_cast<__mmask16>(0xffffu << (o0 - p0 * kPanel)) : 0xffff;
        *last = p + np == p1 ? static_cast<__mmask16>((1u << tail) - 1) : 0xffff;
    };
    const std::size_t elementBytes = m_precision == Precision::Bf16 ? 2 : 1;
    const std::size_t panelStride = static_cast<std::size_t>(m_kPad) * kPanel * elementBytes;
    if (m_precision == Precision::Bf16) {
        std::uint16_t* xb = scratch<std::uint16_t>(static_cast<std::size_t>(rows) * m_kPad);
        roundRowsBf16(x, rows, m_k, m_kPad, xb);
        for (int p = p0; p < p1; p += kPanelBlock) {
            const int np = std::min(kPanelBlock, p1 - p);
            __mmask16 first, last;
            masks(p, np, &first, &last);
            const std::uint8_t* panels = m_panels + static_cast<std::size_t>(p) * panelStride;
            for (int r = 0; r < rows; r += kRowBlock) {
                const int mr = std::min(kRowBlock, rows - r);
                Dispatch<Bf16Kernel>::run(mr,
                                          np,
                                          xb + static_cast<std::size_t>(r) * m_kPad,
                                          m_kPad,
                                          panels,
                                          panelStride,
                                          m_kPad / 2,
                                          y + static_cast<std::size_t>(r) * ldy + p * kPanel,
                                          ldy,
                                          accumulate,
                                          first,
                                          last);
            }
        }
        return;
    }
    auto* xq = scratch<std::uint8_t>(static_cast<std::size_t>(rows) * m_kPad);
    float* xs = scratch<float>(static_cast<std::size_t>(rows));
    std::int32_t* xz = scratch<std::int32_t>(static_cast<std::size_t>(rows));
    quantizeRowsU8(x, rows, m_k, m_kPad, xq, xs, xz);
    for (int p = p0; p < p1; p += kPanelBlock) {
        const int np = std::min(kPanelBlock, p1 - p);
        __mmask16 first, last;
        masks(p, np, &first, &last);
        const std::uint8_t* panels = m_panels + static_cast<std::size_t>(p) * panelStride;
        for (int r = 0; r < rows; r += kRowBlock) {
            const int mr = std::min(kRowBlock, rows - r);
            Dispatch<Int8Kernel>::run(mr,
                                      np,
                                      xq + static_cast<std::size_t>(r) * m_kPad,
                                      m_kPad,
                                      xs + r,
                                      xz + r,
                                      panels,
                                      panelStride,
                                      m_kPad / 4,
                                      m_scale.get() + p * kPanel,
                                      m_colSum.get() + p * kPanel,
                                      y + static_cast<std::size_t>(r) * ldy + p * kPanel,
                                      ldy,
                                      accumulate,
                                      first,
                                      last);
        }
    }
#endif
}

} // namespace parakeet::detail

namespace parakeet {

bool precisionSupported(Precision precision) {
    switch (precision) {
    case Precision::Auto:
    case Precision::Fp32:
        return true;
    case Precision::Bf16:
        return detail::cpuFeatures().avx512bf16;
    case Precision::Int8:
        return detail::cpuFeatures().avx512vnni;
    }
    return false;
}

const char* precisionName(Precision precision) {
    switch (precision) {
    case Precision::Auto:
        return "auto";
    case Precision::Fp32:
        return "fp32";
    case Precision::Bf16:
        return "bf16";
    case Precision::Int8:
        return "int8";
    }
    return "?";
}

bool parsePrecision(const std::string& text, Precision* out) {
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) {
        return static_cast<char>(std::tolower(ch));
    });
    for (Precision p : {Precision::Auto, Precision::Fp32, Precision::Bf16, Precision::Int8}) {
        if (t == precisionName(p)) {
            *out = p;
            return true;
        }
    }
    return false;
}

Weights preferredWeights() {
    return detail::bestPrecision() == Precision::Bf16 ? Weights::Bf16 : Weights::Fp32;
}

std::string cpuFeatureSummary() {
    return detail::cpuFeatures().describe();
}

} // namespace parakeet
