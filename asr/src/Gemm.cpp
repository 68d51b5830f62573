/*
 * Multiplies activation rows by weight matrices held in fp32, bf16 or int8: on AVX-512 kernels
 * where the CPU has them, and through CBLAS for PackedMatrix's fp32 products. PackedMatrix packs a
 * weight matrix [n, k] once into panels of 16 output columns, with bf16 pairs or int8 quads of k
 * per 64-byte vector and, for int8, a scale and weight sum per column. PreparedRows rounds or
 * quantises activation rows once, so several products can read them. Every product covers a column
 * range [o0, o1), so a pool can split one matrix by columns: forEachTile walks blocks of up to
 * four panels and six rows, and Dispatch picks the compile-time micro-kernel for each block,
 * masking the lanes outside the range. Free functions pack transposed or fp32 column panels,
 * compute the relative-position score band, and choose, name and parse precisions from the CPU's
 * features.
 */
#include "Gemm.h"

#include <algorithm>
#include <bit>
#include <cblas.h>
#include <cmath>
#include <cstdio>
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

// Never picks int8, even on a CPU with VNNI.
Precision bestPrecision() {
    return cpuFeatures().avx512bf16 ? Precision::Bf16 : Precision::Fp32;
}

void PackedMatrix::Free::operator()(void* p) const {
    std::free(p);
}

// With no bf16 panels in the source, its float rows go through the other constructor. Bf16 points
// at the source's panels rather than copying them, so they must outlive this matrix. Fp32 widens
// them into an owned buffer. Int8 widens them into a temporary and quantises that; the pointer to
// it is dropped because the buffer is freed on return.
PackedMatrix::PackedMatrix(const WeightSource& source, int n, int k, Precision precision) {
    if (!source.bf16Panels) {
        *this = PackedMatrix(source.rows, n, k, precision);
        return;
    }
    // Auto resolves to fp32 here, not to the best precision the CPU offers.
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

// Takes row-major weights w[n, k]. In fp32 only the pointer is kept, so w must outlive the matrix;
// bf16 and int8 pack into an owned, 64-byte-aligned buffer.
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
    // k is padded to whole pairs (bf16) or quads (int8): k = 30 gives kPad 30 in bf16 and 32 in
    // int8.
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
    // Zeroed so that padded k and the columns past n in the last panel hold weight 0. They then
    // add nothing to a dot product, whatever the activations' padding holds, and they stay out of
    // the column sums.
    std::memset(m_packed.get(), 0, m_bytes);
    // int8: panel p, quad q: 16 columns x (k = 4q .. 4q + 3), one 64-byte vector; a symmetric
    // scale per output channel.
    // Scales and sums padded to whole panels, so the kernel reads them without masks.
    m_scale.reset(new float[panels * kPanel]());
    m_colSum.reset(new std::int32_t[panels * kPanel]());
    // Adds the scale and column sum, four bytes each, of every padded column.
    m_bytes += panels * kPanel * 8;
    auto* out = reinterpret_cast<std::int8_t*>(m_packed.get());
    for (int o = 0; o < n; ++o) {
        const float* row = w + static_cast<std::size_t>(o) * k;
        float maxAbs = 0;
        for (int i = 0; i < k; ++i) {
            maxAbs = std::max(maxAbs, std::fabs(row[i]));
        }
        // Example: a row whose largest magnitude is 2.54 gets scale 0.02, and -1.27 becomes -63.5,
        // which rounds to -64. An all-zero row takes scale 1 so that inv stays finite.
        const float scale = maxAbs > 0 ? maxAbs / 127.0f : 1.0f;
        const float inv = 1.0f / scale;
        std::int8_t* panel = out + static_cast<std::size_t>(o / kPanel) * m_kPad * kPanel;
        const int col = o % kPanel;
        std::int32_t sum = 0;
        for (int i = 0; i < k; ++i) {
            // |row[i] * inv| <= 127: rounding half away from zero stays in range.
            const float v = row[i] * inv;
            const int q = static_cast<int>(v + (v < 0 ? -0.5f : 0.5f));
            // The sum of a column's quantised weights lets the kernel remove the activations' zero
            // point after the integer dot product (see microInt8).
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
    // Each thread has its own buffer, so pool threads never share one. It never shrinks, and each
    // element type has a separate buffer, so one product may hold a buffer of each type at once. A
    // pointer stays valid until the same thread asks for more elements of the same type.
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) {
        buffer.resize(count);
    }
    return buffer.data();
}

#if PARAKEET_X86

// Each kernel is compiled for its own target set, so these functions may only be reached when
// cpuFeatures reports those features (see precisionSupported).
#define PARAKEET_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define PARAKEET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define PARAKEET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
// Vector reinterpretations are C casts: std::bit_cast is a function compiled without these
// targets, which clang refuses to pass AVX-512 vectors to.

// The store mask of panel p in a block of NP panels: the first panel's lanes before the column
// range and the last panel's lanes past it are off.
template <int NP>
inline __mmask16 tileMask(int p, __mmask16 firstMask, __mmask16 lastMask) {
    // Within a block only the first panel can start mid-range and only the last can end early; a
    // block of one panel takes both masks.
    return static_cast<__mmask16>((p == 0 ? firstMask : 0xffff) &
                                  (p == NP - 1 ? lastMask : 0xffff));
}

template <int MR, int NP>
PARAKEET_AVX512 inline void zeroTile(__m512 (&acc)[MR][NP]) {
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            acc[m][p] = _mm512_setzero_ps();
        }
    }
}

// An MR x NP tile of fp32 sums into y (added to what y holds when `accumulate`).
template <int MR, int NP>
PARAKEET_AVX512 inline void storeTile(const __m512 (&acc)[MR][NP],
                                      float* y,
                                      int ldy,
                                      bool accumulate,
                                      __mmask16 firstMask,
                                      __mmask16 lastMask) {
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
        float* row = y + static_cast<std::size_t>(m) * ldy;
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            const __mmask16 mask = tileMask<NP>(p, firstMask, lastMask);
            __m512 v = acc[m][p];
            if (accumulate) {
                // The masked load reads nothing in the lanes outside the range.
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, row + p * kPanel));
            }
            _mm512_mask_storeu_ps(row + p * kPanel, mask, v);
        }
    }
}

// Each 64-byte vector of a panel holds, for one pair q, the bf16 values of k = 2q and 2q + 1 for
// the panel's 16 columns; one tile is MR rows by NP panels.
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
    zeroTile(acc);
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
            // Reads the row's two bf16 values at k = 2q and 2q + 1 as one 32-bit word and
            // broadcasts it, so each row must have kPad readable values, padding included.
            std::memcpy(&pair, x + static_cast<std::size_t>(m) * ldx + 2 * q, 4);
            const __m512bh xv = (__m512bh)_mm512_set1_epi32(pair);
#pragma GCC unroll 8
            for (int p = 0; p < NP; ++p) {
                // Each lane multiplies its column's pair by the row's pair and adds both products
                // to that lane's fp32 sum.
                acc[m][p] = _mm512_dpbf16_ps(acc[m][p], xv, w[p]);
            }
        }
    }
    storeTile(acc, y, ldy, accumulate, firstMask, lastMask);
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
        // The running min and max start at zero, so the measured range always includes 0.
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
        // Because the range includes 0, mx == mn only for an all-zero row, which gets scale 1 and
        // zero point 0. Example: a row in [-1, 3] gets s = 4 / 255 and zp = lrint(63.75) = 64, so
        // -1 maps to 0, 0 to 64 and 3 to 255.
        const float s = mx > mn ? (mx - mn) / 255.0f : 1.0f;
        const int zp = static_cast<int>(std::clamp(std::lrint(-mn / s), 0L, 255L));
        scale[r] = s;
        zero[r] = zp;
        const __m512 inv = _mm512_set1_ps(1.0f / s);
        const __m512i zv = _mm512_set1_epi32(zp);
        const __m512i top = _mm512_set1_epi32(255);
        // 64 values at a time: the saturating packs to 16 and then 8 bits clamp to [0, 255]
        // as the min / max below do, and one permutation puts the four vectors' lanes in order.
        const __m512i order =
            _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        // i restarts at 0 because the pass above only measured the row.
        for (i = 0; i + 64 <= k; i += 64) {
            __m512i q[4];
            for (int j = 0; j < 4; ++j) {
                // The conversion rounds in the current rounding mode, as lrint does in the scalar
                // tail.
                q[j] = _mm512_add_epi32(
                    _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(src + i + 16 * j), inv)), zv);
            }
            const __m512i bytes =
                _mm512_packus_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
            _mm512_storeu_si512(dst + i, _mm512_permutexvar_epi32(order, bytes));
        }
        for (; i + 16 <= k; i += 16) {
            __m512i q = _mm512_add_epi32(
                _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(src + i), inv)), zv);
            // This clamp is needed because the narrowing to bytes below truncates rather than
            // saturates.
            q = _mm512_min_epi32(_mm512_max_epi32(q, _mm512_setzero_si512()), top);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm512_cvtepi32_epi8(q));
        }
        for (; i < k; ++i) {
            dst[i] = static_cast<std::uint8_t>(std::clamp(std::lrint(src[i] / s) + zp, 0L, 255L));
        }
        // Padding takes the zero point, which dequantises to exactly 0.
        for (; i < kPad; ++i) {
            dst[i] = static_cast<std::uint8_t>(zp);
        }
    }
}

// acc += dot4(u8 x, s8 w) per 32-bit lane. Written out because GCC 12 copies the accumulator
// through the stack around every _mm512_dpbusd_epi32, which halves the kernel's speed.
PARAKEET_VNNI inline void dpbusd(__m512i& acc, __m512i x, __m512i w) {
    // acc is read and written in its register ("+v"); x and w are register inputs.
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
}

// x / (1 + exp(-x)) with the exponential the element-wise kernels use, in the same operations
// (and fused multiply-adds) as their AVX-512 variant: bit for bit the SiLU a separate pass gives.
PARAKEET_VNNI inline __m512 siluAvx512(__m512 v) {
    // Computes exp(-v) with -v first clamped to a fixed range. The exponential is split into an
    // integer-valued n and a remainder r; r goes through a polynomial, and 2^n is built below
    // directly in a float's exponent bits.
    const __m512 magic = _mm512_set1_ps(12582912.0f);
    const __m512 x = _mm512_min_ps(
        _mm512_max_ps(_mm512_sub_ps(_mm512_setzero_ps(), v), _mm512_set1_ps(-87.3365447504f)),
        _mm512_set1_ps(88.3762626647949f));
    const __m512 n =
        _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p =
        _mm512_fmadd_ps(r, _mm512_set1_ps(1.9875691500e-4f), _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 e =
        _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    const __m512 scale = _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(n), _mm512_set1_epi32(127)), 23));
    // e * scale is exp(-v), so the result is v / (1 + exp(-v)).
    return _mm512_div_ps(v, _mm512_fmadd_ps(e, scale, _mm512_set1_ps(1.0f)));
}

// Each panel vector holds, for one quad q, the four int8 weights of k = 4q .. 4q + 3 for each of
// 16 columns. The activations are u8 with a per-row zero point, because vpdpbusd multiplies
// unsigned bytes by signed ones.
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
                             __mmask16 lastMask,
                             const float* bias,
                             bool silu) {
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
            // The row's four u8 values at k = 4q .. 4q + 3, read as one 32-bit word and broadcast
            // to every lane.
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
        const __mmask16 mask = tileMask<NP>(p, firstMask, lastMask);
        // Scales and sums are loaded without a mask because they are padded to whole panels.
        const __m512 ws = _mm512_loadu_ps(wScale + p * kPanel);
        const __m512i cs = _mm512_loadu_si512(colSum + p * kPanel);
        const __m512 b =
            bias ? _mm512_maskz_loadu_ps(mask, bias + p * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            float* row = y + static_cast<std::size_t>(m) * ldy + p * kPanel;
            // Removes the zero point: acc = sum(xq * wq) = sum((xq - zero) * wq) + zero * colSum.
            // Example: with zero point 64 and a column whose quantised weights sum to 10, the lane
            // loses 640 before it is scaled by the row's and the column's scale.
            const __m512i shift = _mm512_mullo_epi32(cs, _mm512_set1_epi32(xZero[m]));
            __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(acc[m][p], shift)),
                                     _mm512_mul_ps(ws, _mm512_set1_ps(xScale[m])));
            // The order is scaled product, then what y holds, then bias, then SiLU, so the
            // activation applies to the accumulated sum.
            if (accumulate) {
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, row));
            }
            if (bias) {
                v = _mm512_add_ps(v, b);
            }
            if (silu) {
                v = siluAvx512(v);
            }
            _mm512_mask_storeu_ps(row, mask, v);
        }
    }
}

// fp32 columns as Fp32Columns describes them; one k at a time, in order, with fused
// multiply-adds.
template <int MR, int NP>
PARAKEET_AVX512 void microFp32(const float* x,
                               int ldx,
                               const float* w,
                               std::size_t kStride,
                               std::size_t panelStride,
                               int k,
                               float* y,
                               int ldy,
                               __mmask16 firstMask,
                               __mmask16 lastMask) {
    __m512 acc[MR][NP];
    zeroTile(acc);
    for (int i = 0; i < k; ++i) {
        const float* wi = w + static_cast<std::size_t>(i) * kStride;
        __m512 b[NP];
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            // These loads are unmasked, so every panel of w must hold all 16 columns; only the
            // stores are masked.
            b[p] = _mm512_loadu_ps(wi + p * panelStride);
        }
#pragma GCC unroll 8
        for (int m = 0; m < MR; ++m) {
            const __m512 xv = _mm512_set1_ps(x[static_cast<std::size_t>(m) * ldx + i]);
#pragma GCC unroll 8
            for (int p = 0; p < NP; ++p) {
                acc[m][p] = _mm512_fmadd_ps(xv, b[p], acc[m][p]);
            }
        }
    }
    storeTile(acc, y, ldy, false, firstMask, lastMask);
}

// Dispatch to the micro-kernel for (rows, panels) with compile-time sizes.
template <template <int, int> class K, int MR = kRowBlock>
struct Dispatch {
    template <typename... Args>
    static void run(int rows, int panels, Args&&... args) {
        // Recurses from kRowBlock down to the row count. A count of 0 or above kRowBlock runs
        // nothing; forEachTile never passes one.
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
        // Four or more panels take the four-panel kernel; forEachTile passes at most kPanelBlock.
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
struct Fp32Kernel {
    template <typename... Args>
    static void call(Args... args) {
        microFp32<MR, NP>(args...);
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

namespace {

#if PARAKEET_X86
// Masks of the first and last panel of a column range [o0, o1) for a block of np panels from p.
struct PanelMasks {
    // p1 is one past the last panel touched, and tail is the number of columns used in that panel,
    // 1 to 16. Example: [20, 50) gives p0 = 1, p1 = 4 and tail = 2; first(1) turns on lanes 4..15
    // (columns 20..31), and the last block's mask turns on lanes 0..1 (columns 48 and 49).
    int p0, p1, o0, tail;
    PanelMasks(int o0_, int o1_)
        : p0(o0_ / kPanel)
        , p1((o1_ + kPanel - 1) / kPanel)
        , o0(o0_)
        , tail(o1_ - (p1 - 1) * kPanel) {}
    __mmask16 first(int p) const {
        return p == p0 ? static_cast<__mmask16>(0xffffu << (o0 - p0 * kPanel)) : 0xffff;
    }
    __mmask16 last(int p, int np) const {
        // With tail 16, (1u << 16) - 1 is a full mask.
        return p + np == p1 ? static_cast<__mmask16>((1u << tail) - 1) : 0xffff;
    }
};

// Calls tile(p, np, r, mr, firstMask, lastMask) for the blocks of np <= kPanelBlock panels from
// panel p and mr <= kRowBlock rows from row r that cover columns [o0, o1) of `rows` rows: panel
// blocks outside, so that every row block reads a panel block's weights from cache.
template <typename Tile>
void forEachTile(int rows, int o0, int o1, Tile&& tile) {
    const PanelMasks masks(o0, o1);
    for (int p = masks.p0; p < masks.p1; p += kPanelBlock) {
        const int np = std::min(kPanelBlock, masks.p1 - p);
        for (int r = 0; r < rows; r += kRowBlock) {
            tile(p, np, r, std::min(kRowBlock, rows - r), masks.first(p), masks.last(p, np));
        }
    }
}

// y points at the result of column o0 in the first output row; the first panel's lanes before o0
// are masked (never read or written).
void bf16Panels(const std::uint16_t* x,
                int ldx,
                int rows,
                const std::uint8_t* panelsBase,
                int kPad,
                int o0,
                int o1,
                float* y,
                int ldy,
                bool accumulate) {
    // Bytes per panel: kPad bf16 values for each of 16 columns.
    const std::size_t panelStride = static_cast<std::size_t>(kPad) * kPanel * 2;
    forEachTile(rows, o0, o1, [&](int p, int np, int r, int mr, __mmask16 first, __mmask16 last) {
        // The output pointer is shifted by p * kPanel - o0, which is negative for a first panel
        // that starts before o0. Those lanes are masked, so that address is never touched.
        Dispatch<Bf16Kernel>::run(mr,
                                  np,
                                  x + static_cast<std::size_t>(r) * ldx,
                                  ldx,
                                  panelsBase + static_cast<std::size_t>(p) * panelStride,
                                  panelStride,
                                  kPad / 2,
                                  y + static_cast<std::ptrdiff_t>(r) * ldy + (p * kPanel - o0),
                                  ldy,
                                  accumulate,
                                  first,
                                  last);
    });
}

void int8Panels(const std::uint8_t* xq,
                const float* xs,
                const std::int32_t* xz,
                int rows,
                const std::uint8_t* panelsBase,
                int kPad,
                const float* wScale,
                const std::int32_t* colSum,
                int o0,
                int o1,
                float* y,
                int ldy,
                bool accumulate,
                const Epilogue& epilogue = {}) {
    // The prepared activations have row stride kPad. wScale, colSum and the epilogue's bias are
    // indexed by absolute column, so the bias passed in must be column 0's, not o0's.
    const std::size_t panelStride = static_cast<std::size_t>(kPad) * kPanel;
    forEachTile(rows, o0, o1, [&](int p, int np, int r, int mr, __mmask16 first, __mmask16 last) {
        Dispatch<Int8Kernel>::run(mr,
                                  np,
                                  xq + static_cast<std::size_t>(r) * kPad,
                                  kPad,
                                  xs + r,
                                  xz + r,
                                  panelsBase + static_cast<std::size_t>(p) * panelStride,
                                  panelStride,
                                  kPad / 4,
                                  wScale + p * kPanel,
                                  colSum + p * kPanel,
                                  y + static_cast<std::ptrdiff_t>(r) * ldy + (p * kPanel - o0),
                                  ldy,
                                  accumulate,
                                  first,
                                  last,
                                  epilogue.bias ? epilogue.bias + p * kPanel : nullptr,
                                  epilogue.silu);
    });
}

void fp32Panels(const float* x,
                int ldx,
                int rows,
                const Fp32Columns& w,
                int k,
                int o0,
                int o1,
                float* y,
                int ldy) {
    forEachTile(rows, o0, o1, [&](int p, int np, int r, int mr, __mmask16 first, __mmask16 last) {
        Dispatch<Fp32Kernel>::run(mr,
                                  np,
                                  x + static_cast<std::size_t>(r) * ldx,
                                  ldx,
                                  w.data + static_cast<std::size_t>(p) * w.panelStride,
                                  w.kStride,
                                  w.panelStride,
                                  k,
                                  y + static_cast<std::ptrdiff_t>(r) * ldy + (p * kPanel - o0),
                                  ldy,
                                  first,
                                  last);
    });
}

// Pairs (k = 2q, 2q + 1) of 16 columns of a transposed source into one panel's words:
// W[o, i] = w[i * ldw + o] for o in [c0, c0 + 16) (masked to `mask`).
PARAKEET_BF16 void
packTransposedAvx512(const float* w, int ldw, int c0, __mmask16 mask, int k, std::uint32_t* panel) {
    // Word q of a panel column holds bf16(W[o, 2q]) in its low half and bf16(W[o, 2q + 1]) in its
    // high half; for odd k the last high half is 0.
    const int kPad = (k + 1) / 2 * 2;
    for (int q = 0; q < kPad / 2; ++q) {
        const int i = 2 * q;
        const __m512 a = _mm512_maskz_loadu_ps(mask, w + static_cast<std::size_t>(i) * ldw + c0);
        const __m512 b =
            i + 1 < k ? _mm512_maskz_loadu_ps(mask, w + static_cast<std::size_t>(i + 1) * ldw + c0)
                      : _mm512_setzero_ps();
        // The conversion rounds to nearest even. Widening the 16-bit results to 32-bit lanes lets
        // a shift and an or join each pair.
        const __m512i lo = _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(a));
        const __m512i hi = _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(b));
        const __m512i words = _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16));
        _mm512_mask_storeu_epi32(panel + static_cast<std::size_t>(q) * kPanel, mask, words);
    }
}
#endif

} // namespace

// Writes only columns [o0, o1) of panels counted from column 0 and leaves the other columns of
// shared panels untouched, so a matrix can be packed a range at a time. w holds column o at w[i *
// ldw + o], the transpose of PackedMatrix's row layout.
void packBf16PanelColumnsTransposed(
    const float* w, int ldw, int o0, int o1, int k, std::uint8_t* panels) {
    const int kPad = (k + 1) / 2 * 2;
    const std::size_t panelBytes = static_cast<std::size_t>(kPad) * kPanel * 2;
#if PARAKEET_X86
    const bool avx512bf16 = cpuFeatures().avx512bf16;
#endif
    for (int p = o0 / kPanel; p * kPanel < o1; ++p) {
        const int c0 = std::max(o0, p * kPanel), c1 = std::min(o1, (p + 1) * kPanel);
        auto* panel =
            reinterpret_cast<std::uint32_t*>(panels + static_cast<std::size_t>(p) * panelBytes);
#if PARAKEET_X86
        if (avx512bf16) {
            // Example: c0 = 20 and c1 = 32 in panel 1 give twelve lanes starting at lane 4.
            const auto mask = static_cast<__mmask16>(((1u << (c1 - c0)) - 1) << (c0 - p * kPanel));
            // Loads start at the panel's first column; the mask keeps them inside [c0, c1).
            packTransposedAvx512(w, ldw, p * kPanel, mask, k, panel);
            continue;
        }
#endif
        // The same layout without AVX-512 BF16, one column and pair at a time.
        for (int q = 0; q < kPad / 2; ++q) {
            for (int o = c0; o < c1; ++o) {
                const int i = 2 * q;
                const std::uint32_t lo = toBf16(w[static_cast<std::size_t>(i) * ldw + o]);
                const std::uint32_t hi =
                    i + 1 < k ? toBf16(w[static_cast<std::size_t>(i + 1) * ldw + o]) : 0u;
                panel[static_cast<std::size_t>(q) * kPanel + (o - p * kPanel)] = lo | (hi << 16);
            }
        }
    }
}

// panels is the base of panel 0, and o0 and o1 are absolute columns; y points at the output for
// column o0.
void bf16Product(const std::uint16_t* x,
                 int ldx,
                 int rows,
                 const std::uint8_t* panels,
                 int k,
                 int o0,
                 int o1,
                 float* y,
                 int ldy,
                 bool accumulate) {
    if (rows <= 0 || o1 <= o0) {
        return;
    }
#if PARAKEET_X86
    bf16Panels(x, ldx, rows, panels, (k + 1) / 2 * 2, o0, o1, y, ldy, accumulate);
#else
    (void)x, (void)ldx, (void)panels, (void)k, (void)y, (void)ldy, (void)accumulate;
#endif
}

namespace {

// The band of relative-position scores a relative softmax reads, for `product(rows from, row
// count, first column, end column, y)` computing a block of rows over a range of columns.
template <typename Product>
void relativeBand(int T, float* y, int ldy, Product&& product) {
    // Rows [i0, i0 + mr) need columns [T - i0 - mr, 2T - 1 - i0).
    for (int i0 = 0; i0 < T; i0 += kRowBlock) {
        const int mr = std::min(kRowBlock, T - i0);
        // Example: with T = 10, the block of rows 0..5 has row 0 needing columns 9..18 and row 5
        // needing 4..13, so b0 = 4 and b1 = 19. The block computes the whole union, so rows also
        // get columns outside their own band.
        const int b0 = T - i0 - mr, b1 = 2 * T - 1 - i0;
        product(i0, mr, b0, b1, y + static_cast<std::size_t>(i0) * ldy + b0);
    }
}

} // namespace

void bf16RelativeBand(const std::uint16_t* x,
                      int ldx,
                      int T,
                      const std::uint8_t* panels,
                      int k,
                      int c0,
                      float* y,
                      int ldy) {
    // Column j of y holds panel column c0 + j. A row's columns outside its block's union are left
    // as they were.
    relativeBand(T, y, ldy, [&](int i0, int rows, int b0, int b1, float* out) {
        bf16Product(x + static_cast<std::size_t>(i0) * ldx,
                    ldx,
                    rows,
                    panels,
                    k,
                    c0 + b0,
                    c0 + b1,
                    out,
                    ldy);
    });
}

// Rounds n up to whole panels: n = 40 and k = 8 give 3 * 16 * 8 = 384 floats.
std::size_t fp32PanelFloats(std::int64_t n, std::int64_t k) {
    return static_cast<std::size_t>((n + kPanel - 1) / kPanel) * kPanel *
           static_cast<std::size_t>(k);
}

// Writes W[o, i] (row stride ldw) to panels[(o / 16) * k * 16 + i * 16 + o % 16], so for each k a
// panel's 16 columns are contiguous: a reader steps 16 floats per k and k * 16 floats per panel.
// Only columns [o0, o1) are written.
void packFp32PanelColumns(const float* w, int ldw, int o0, int o1, int k, float* panels) {
    const std::size_t panelFloats = static_cast<std::size_t>(k) * kPanel;
    for (int o = o0; o < o1; ++o) {
        const float* row = w + static_cast<std::size_t>(o) * ldw;
        float* column = panels + static_cast<std::size_t>(o / kPanel) * panelFloats + o % kPanel;
        for (int i = 0; i < k; ++i) {
            column[static_cast<std::size_t>(i) * kPanel] = row[i];
        }
    }
}

// Same column convention as bf16Product: o0 and o1 are absolute, and y points at column o0.
void fp32Product(const float* x,
                 int ldx,
                 int rows,
                 const Fp32Columns& w,
                 int k,
                 int o0,
                 int o1,
                 float* y,
                 int ldy) {
    if (rows <= 0 || o1 <= o0) {
        return;
    }
#if PARAKEET_X86
    fp32Panels(x, ldx, rows, w, k, o0, o1, y, ldy);
#else
    (void)x, (void)ldx, (void)w, (void)k, (void)y, (void)ldy;
#endif
}

void fp32RelativeBand(
    const float* x, int ldx, int T, const Fp32Columns& w, int k, int c0, float* y, int ldy) {
    relativeBand(T, y, ldy, [&](int i0, int rows, int b0, int b1, float* out) {
        fp32Product(
            x + static_cast<std::size_t>(i0) * ldx, ldx, rows, w, k, c0 + b0, c0 + b1, out, ldy);
    });
}

// ---------------------------------------------------------------------------------------------
// Inputs reduced once

void PreparedRows::Free::operator()(void* p) const {
    std::free(p);
}

// Fp32 allocates nothing because its products read the bound rows in place. Otherwise the buffer
// holds maxRows rows padded to a multiple of 4, which covers both the pair and the quad step.
PreparedRows::PreparedRows(Precision precision, int maxRows, int maxK)
    : m_precision(precision == Precision::Auto ? Precision::Fp32 : precision)
    , m_maxRows(std::max(maxRows, 0))
    , m_maxK(std::max(maxK, 0)) {
    if (m_precision == Precision::Fp32) {
        return;
    }
    const std::size_t elementBytes = m_precision == Precision::Bf16 ? 2 : 1;
    const std::size_t kPad = static_cast<std::size_t>(m_maxK + 3) / 4 * 4; // either step
    const std::size_t bytes = static_cast<std::size_t>(m_maxRows) * kPad * elementBytes;
    // The size is rounded up to a multiple of the 64-byte alignment and is at least 64 even for
    // empty rows.
    m_data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 64) / 64 * 64)));
    if (m_precision == Precision::Int8) {
        m_scale.reset(new float[static_cast<std::size_t>(m_maxRows) + 1]);
        m_zero.reset(new std::int32_t[static_cast<std::size_t>(m_maxRows) + 1]);
    }
}

// Only records the rows; nothing is read until reduce. Too many rows or too large a k aborts in
// the reduced precisions, while fp32 keeps no buffer and accepts any size. Example: k = 30 gives a
// padded width of 32 in int8 and 30 in bf16 and fp32.
void PreparedRows::bind(const float* x, int rows, int k) {
    if (m_precision != Precision::Fp32 && (rows > m_maxRows || k > m_maxK)) {
        std::fprintf(stderr,
                     "parakeet: [%d, %d] bound to an input prepared for at most [%d, %d]\n",
                     rows,
                     k,
                     m_maxRows,
                     m_maxK);
        std::abort();
    }
    const int step = m_precision == Precision::Int8 ? 4 : m_precision == Precision::Bf16 ? 2 : 1;
    m_x = x;
    m_rows = std::max(rows, 0);
    m_k = k;
    m_kPad = (k + step - 1) / step * step;
}

// Writes rows [r0, r1) of the bound input to their own rows of the buffer, so threads may reduce
// disjoint ranges at once. An r1 past the bound rows is clamped, so a split may overshoot. Must
// follow bind and precede the products that read these rows.
void PreparedRows::reduce(int r0, int r1) {
    r1 = std::min(r1, m_rows);
    if (m_precision == Precision::Fp32 || r0 >= r1) {
        return;
    }
#if PARAKEET_X86
    const float* x = m_x + static_cast<std::size_t>(r0) * m_k;
    if (m_precision == Precision::Bf16) {
        roundRowsToBf16(x,
                        m_k,
                        r1 - r0,
                        m_k,
                        reinterpret_cast<std::uint16_t*>(m_data.get()) +
                            static_cast<std::size_t>(r0) * m_kPad,
                        m_kPad);
        return;
    }
    quantizeRowsU8(x,
                   r1 - r0,
                   m_k,
                   m_kPad,
                   m_data.get() + static_cast<std::size_t>(r0) * m_kPad,
                   m_scale.get() + r0,
                   m_zero.get() + r0);
#endif
}

// ---------------------------------------------------------------------------------------------
// Products

void PackedMatrix::fp32Product(
    const float* x, int rows, int o0, int o1, float* out, int ldo, bool accumulate) const {
    // A single row goes through sgemv, which ignores ldo. beta 1 adds to what out holds; beta 0
    // overwrites it.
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
                    out,
                    1);
        return;
    }
    // The weights are row-major [n, k], so the transposed product gives x * W^T for rows o0..o1 of
    // W; out already points at column o0.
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
                out,
                ldo);
}

// y points at the start of the output row, and the result goes to columns [o0, o1). The input is
// rounded or quantised into this thread's scratch on every call, whereas the PreparedRows
// overloads reuse one reduction.
void PackedMatrix::multiply(
    const float* x, int rows, int o0, int o1, float* y, int ldy, bool accumulate) const {
    if (rows <= 0 || o1 <= o0) {
        return;
    }
    if (m_precision == Precision::Fp32) {
        fp32Product(x, rows, o0, o1, y + o0, ldy, accumulate);
        return;
    }
#if PARAKEET_X86
    if (m_precision == Precision::Bf16) {
        std::uint16_t* xb = scratch<std::uint16_t>(static_cast<std::size_t>(rows) * m_kPad);
        roundRowsToBf16(x, m_k, rows, m_k, xb, m_kPad);
        bf16Panels(xb, m_kPad, rows, m_panels, m_kPad, o0, o1, y + o0, ldy, accumulate);
        return;
    }
    auto* xq = scratch<std::uint8_t>(static_cast<std::size_t>(rows) * m_kPad);
    float* xs = scratch<float>(static_cast<std::size_t>(rows));
    std::int32_t* xz = scratch<std::int32_t>(static_cast<std::size_t>(rows));
    quantizeRowsU8(x, rows, m_k, m_kPad, xq, xs, xz);
    int8Panels(xq,
               xs,
               xz,
               rows,
               m_panels,
               m_kPad,
               m_scale.get(),
               m_colSum.get(),
               o0,
               o1,
               y + o0,
               ldy,
               accumulate);
#endif
}

void PackedMatrix::multiply(
    const PreparedRows& x, int o0, int o1, float* y, int ldy, bool accumulate) const {
    // y is the start of the row here, while multiplyColumns takes its output pointer already at
    // column o0.
    multiplyColumns(x, o0, o1, y + o0, ldy, accumulate);
}

// Only the int8 kernel applies bias and SiLU inside the product; other precisions need a separate
// pass after it.
bool PackedMatrix::fusesEpilogue() const {
#if PARAKEET_X86
    return m_precision == Precision::Int8;
#else
    return false;
#endif
}

void PackedMatrix::multiply(
    const PreparedRows& x, int o0, int o1, float* y, int ldy, const Epilogue& epilogue) const {
    if (!fusesEpilogue()) {
        std::fprintf(stderr,
                     "parakeet: a %s product cannot fuse its epilogue\n",
                     precisionName(m_precision));
        std::abort();
    }
    checkInput(x);
    if (x.m_rows > 0 && o1 > o0) {
        // A product with an epilogue always overwrites y (accumulate is false).
        panelProduct(x, o0, o1, y + o0, ldy, false, epilogue);
    }
}

// Rows are not compared. Matching precision and k give the same padded width on both sides,
// because bind and the constructor pad with the same step.
void PackedMatrix::checkInput(const PreparedRows& x) const {
    if (x.m_precision != m_precision || x.m_k != m_k) {
        std::fprintf(stderr,
                     "parakeet: an input prepared for %s, k = %d, used with a %s matrix, k = %d\n",
                     precisionName(x.m_precision),
                     x.m_k,
                     precisionName(m_precision),
                     m_k);
        std::abort();
    }
}

void PackedMatrix::multiplyColumns(
    const PreparedRows& x, int o0, int o1, float* out, int ldo, bool accumulate) const {
    checkInput(x);
    if (x.m_rows <= 0 || o1 <= o0) {
        return;
    }
    if (m_precision == Precision::Fp32) {
        // Fp32 inputs are never reduced, so the product reads the bound rows directly.
        fp32Product(x.m_x, x.m_rows, o0, o1, out, ldo, accumulate);
        return;
    }
    panelProduct(x, o0, o1, out, ldo, accumulate, {});
}

void PackedMatrix::panelProduct(const PreparedRows& x,
                                int o0,
                                int o1,
                                float* out,
                                int ldo,
                                bool accumulate,
                                const Epilogue& epilogue) const {
#if PARAKEET_X86
    if (m_precision == Precision::Bf16) {
        bf16Panels(reinterpret_cast<const std::uint16_t*>(x.m_data.get()),
                   m_kPad,
                   x.m_rows,
                   m_panels,
                   m_kPad,
                   o0,
                   o1,
                   out,
                   ldo,
                   accumulate);
        return;
    }
    int8Panels(x.m_data.get(),
               x.m_scale.get(),
               x.m_zero.get(),
               x.m_rows,
               m_panels,
               m_kPad,
               m_scale.get(),
               m_colSum.get(),
               o0,
               o1,
               out,
               ldo,
               accumulate,
               epilogue);
#else
    (void)x, (void)o0, (void)o1, (void)out, (void)ldo, (void)accumulate, (void)epilogue;
#endif
}

} // namespace parakeet::detail

namespace parakeet {

bool precisionSupported(Precision precision) {
    switch (precision) {
    // Auto is always supported because it resolves to fp32.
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

// Matching ignores case, so "BF16" parses as bf16. *out is left unchanged when no name matches.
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
    // Follows bestPrecision: bf16 weights only on CPUs with AVX-512 BF16.
    return detail::bestPrecision() == Precision::Bf16 ? Weights::Bf16 : Weights::Fp32;
}

std::string cpuFeatureSummary() {
    return detail::cpuFeatures().describe();
}

} // namespace parakeet
