#include "Engine.h"

#include <algorithm>
#include <bit>
#include <cblas.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace parakeet::detail {

namespace {

// Output columns of a GEMM are split between threads in multiples of this: the kernels' block of
// four 16-column panels, so that no range ends in a narrower, slower call.
constexpr int kColumnAlign = 64;

// exp(x) for float without a library call, so that loops over it vectorise: Cephes' expf
// polynomial on x - n ln 2, scaled by 2^n; about 1 ulp from std::exp.
inline float fastExp(float x) {
    x = std::min(88.3762626647949f, std::max(-87.3365447504f, x));
    // Round to nearest with the 1.5 * 2^23 trick (no rounding instruction needed).
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float e = p * r * r + r + 1.0f;
    return e * std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

// The element-wise kernels below are compiled for AVX-512, for AVX2 with FMA and for the x86-64
// baseline; the loader picks the variant for the CPU at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PARAKEET_KERNEL                                                                            \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define PARAKEET_KERNEL
#endif

// y[r, o0:o1] += bias[o0:o1] (when given), then SiLU (when asked), for rows [0, rows).
PARAKEET_KERNEL void
biasSiluColumns(float* y, int rows, int ld, int o0, int o1, const float* bias, bool silu) {
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<std::size_t>(r) * ld;
        if (bias) {
            for (int o = o0; o < o1; ++o) {
                row[o] += bias[o];
            }
        }
        if (silu) {
            for (int o = o0; o < o1; ++o) {
                row[o] = row[o] / (1.0f + fastExp(-row[o]));
            }
        }
    }
}

// rows[c, 0:n] = max(0, rows[c, 0:n] + bias[c]) for c in [0, count), rows of stride ld.
PARAKEET_KERNEL void
biasReluRows(float* rows, int count, std::size_t ld, int n, const float* bias) {
    for (int c = 0; c < count; ++c) {
        float* row = rows + static_cast<std::size_t>(c) * ld;
        const float b = bias[c];
        for (int k = 0; k < n; ++k) {
            row[k] = std::max(0.0f, row[k] + b);
        }
    }
}

// Eight doubles as one value: the layer norm's sums run in eight independent lanes, which the
// compiler maps onto whatever vector width the chosen kernel variant has. One running double sum
// is a chain of dependent additions that no compiler may reorder, four cycles per element.
using Double8 = double __attribute__((vector_size(64)));
using Float8 = float __attribute__((vector_size(32)));

// For rows [t0, t1) of width d: x += scale * add (when scale != 0), then
// out = LayerNorm(x) * w + b (epsilon 1e-5, biased variance, sums in double).
PARAKEET_KERNEL void residualLayerNorm(float* x,
                                       const float* add,
                                       float scale,
                                       const float* w,
                                       const float* b,
                                       int d,
                                       int t0,
                                       int t1,
                                       float* out) {
    const int d8 = d / 8 * 8;
    for (int t = t0; t < t1; ++t) {
        float* xr = x + static_cast<std::size_t>(t) * d;
        float* y = out + static_cast<std::size_t>(t) * d;
        if (scale != 0.0f) {
            const float* a = add + static_cast<std::size_t>(t) * d;
            for (int k = 0; k < d; ++k) {
                xr[k] += scale * a[k];
            }
        }
        // Two sets of lanes: one set's additions would wait for each other.
        const int d16 = d / 16 * 16;
        Double8 lanes = {}, lanes2 = {};
        for (int k = 0; k < d16; k += 16) {
            Float8 f, g;
            std::memcpy(&f, xr + k, sizeof f);
            std::memcpy(&g, xr + k + 8, sizeof g);
            lanes += __builtin_convertvector(f, Double8);
            lanes2 += __builtin_convertvector(g, Double8);
        }
        for (int k = d16; k < d8; k += 8) {
            Float8 f;
            std::memcpy(&f, xr + k, sizeof f);
            lanes += __builtin_convertvector(f, Double8);
        }
        lanes += lanes2;
        double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                     ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (int k = d8; k < d; ++k) {
            sum += xr[k];
        }
        const float mean = static_cast<float>(sum / d);
        lanes = Double8{};
        lanes2 = Double8{};
        for (int k = 0; k < d16; k += 16) {
            Float8 f, g;
            std::memcpy(&f, xr + k, sizeof f);
            std::memcpy(&g, xr + k + 8, sizeof g);
            const Double8 dv = __builtin_convertvector(f, Double8) - static_cast<double>(mean);
            const Double8 dw = __builtin_convertvector(g, Double8) - static_cast<double>(mean);
            lanes += dv * dv;
            lanes2 += dw * dw;
        }
        for (int k = d16; k < d8; k += 8) {
            Float8 f;
            std::memcpy(&f, xr + k, sizeof f);
            const Double8 dv = __builtin_convertvector(f, Double8) - static_cast<double>(mean);
            lanes += dv * dv;
        }
        lanes += lanes2;
        double sq = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                    ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (int k = d8; k < d; ++k) {
            const double dv = static_cast<double>(xr[k]) - mean;
            sq += dv * dv;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / d + 1e-5));
        for (int k = 0; k < d; ++k) {
            y[k] = (xr[k] - mean) * inv * w[k] + b[k];
        }
    }
}

// Attention inputs for channels [c0, c1) of T rows: qu = q + bq + u, qv = q + bq + v, and the
// k and v biases.
PARAKEET_KERNEL void attentionBiases(const float* q,
                                     float* k,
                                     float* v,
                                     float* qu,
                                     float* qv,
                                     int T,
                                     int d,
                                     int c0,
                                     int c1,
                                     const float* bq,
                                     const float* bk,
                                     const float* bv,
                                     const float* u,
                                     const float* pv) {
    for (int t = 0; t < T; ++t) {
        const std::size_t row = static_cast<std::size_t>(t) * d;
        // The bias test stays outside the loops: vectorised, `bq ? bq[c] : 0` becomes a masked
        // load, which on some CPUs costs a slow assist on every iteration when bq is null.
        if (bq) {
            for (int c = c0; c < c1; ++c) {
                const float qc = q[row + c] + bq[c];
                qu[row + c] = qc + u[c];
                qv[row + c] = qc + pv[c];
            }
        } else {
            for (int c = c0; c < c1; ++c) {
                qu[row + c] = q[row + c] + u[c];
                qv[row + c] = q[row + c] + pv[c];
            }
        }
        if (bk) {
            for (int c = c0; c < c1; ++c) {
                k[row + c] += bk[c];
            }
        }
        if (bv) {
            for (int c = c0; c < c1; ++c) {
                v[row + c] += bv[c];
            }
        }
    }
}

// scores[i, j] = softmax_j((scores[i, j] + bd[i, T-1-i+j]) * scale): content plus relative
// position scores; column T-1-i+j of the position scores holds relative position i-j.
PARAKEET_KERNEL void relativeSoftmax(float* scores, const float* bdAll, int T, int P, float scale) {
    for (int i = 0; i < T; ++i) {
        float* row = scores + static_cast<std::size_t>(i) * T;
        const float* bd = bdAll + static_cast<std::size_t>(i) * P + (T - 1 - i);
        for (int j = 0; j < T; ++j) {
            row[j] = (row[j] + bd[j]) * scale;
        }
        // The maximum in 16 lanes: the same value in any order, and the loop above vectorises
        // without it.
        float lanes[16];
        std::fill(lanes, lanes + 16, -INFINITY);
        const int T16 = T / 16 * 16;
        for (int j = 0; j < T16; j += 16) {
            for (int l = 0; l < 16; ++l) {
                lanes[l] = std::max(lanes[l], row[j + l]);
            }
        }
        float mx = -INFINITY;
        for (int l = 0; l < 16; ++l) {
            mx = std::max(mx, lanes[l]);
        }
        for (int j = T16; j < T; ++j) {
            mx = std::max(mx, row[j]);
        }
        float sum = 0;
        for (int j = 0; j < T; ++j) {
            row[j] = fastExp(row[j] - mx);
            sum += row[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < T; ++j) {
            row[j] *= inv;
        }
    }
}

// Convolution module after pointwise conv 1, for n channels: GLU (values times the sigmoid of the
// gates, biases added when given: both or neither), depthwise conv over time with zero padding,
// folded batch norm, SiLU. `values` and `gates` are T rows of stride ldh, `glu` scratch [T, n],
// `out` T rows of stride ldo, `wT` K rows of stride ldw; every per-channel pointer starts at the
// first channel.
PARAKEET_KERNEL void convAfterPointwise(const float* values,
                                        const float* gates,
                                        int ldh,
                                        const float* valueBias,
                                        const float* gateBias,
                                        int T,
                                        int n,
                                        const float* wT,
                                        int ldw,
                                        int K,
                                        const float* scale,
                                        const float* shift,
                                        float* __restrict glu,
                                        float* __restrict out,
                                        int ldo) {
    const int pad = (K - 1) / 2;
    for (int t = 0; t < T; ++t) {
        const float* a = values + static_cast<std::size_t>(t) * ldh;
        const float* g = gates + static_cast<std::size_t>(t) * ldh;
        float* dst = glu + static_cast<std::size_t>(t) * n;
        // The bias test stays outside the loops (see attentionBiases).
        if (valueBias) {
            for (int c = 0; c < n; ++c) {
                dst[c] = (a[c] + valueBias[c]) / (1.0f + fastExp(-(g[c] + gateBias[c])));
            }
        } else {
            for (int c = 0; c < n; ++c) {
                dst[c] = a[c] / (1.0f + fastExp(-g[c]));
            }
        }
    }
    for (int t = 0; t < T; ++t) {
        float* y = out + static_cast<std::size_t>(t) * ldo;
        std::fill(y, y + n, 0.0f);
        for (int k = 0; k < K; ++k) {
            const int src = t + k - pad;
            if (src < 0 || src >= T) {
                continue;
            }
            const float* g = glu + static_cast<std::size_t>(src) * n;
            const float* wk = wT + static_cast<std::size_t>(k) * ldw;
            for (int c = 0; c < n; ++c) {
                y[c] += wk[c] * g[c];
            }
        }
        for (int c = 0; c < n; ++c) {
            const float v = y[c] * scale[c] + shift[c];
            y[c] = v / (1.0f + fastExp(-v));
        }
    }
}

// LSTM cell update of units [k0, k1) from the gate pre-activations [i, f, g, o] (H each):
// c = sigmoid(f) c + sigmoid(i) tanh(g), h = sigmoid(o) tanh(c), with tanh(x) = 2 sigmoid(2x) - 1.
PARAKEET_KERNEL void lstmCell(const float* gates, int H, int k0, int k1, float* c, float* h) {
    for (int k = k0; k < k1; ++k) {
        const float i = 1.0f / (1.0f + fastExp(-gates[k]));
        const float f = 1.0f / (1.0f + fastExp(-gates[H + k]));
        const float g = 2.0f / (1.0f + fastExp(-2.0f * gates[2 * H + k])) - 1.0f;
        const float o = 1.0f / (1.0f + fastExp(-gates[3 * H + k]));
        c[k] = f * c[k] + i * g;
        h[k] = o * (2.0f / (1.0f + fastExp(-2.0f * c[k])) - 1.0f);
    }
}

bool aborted(const std::atomic<bool>* abort) {
    return abort && abort->load(std::memory_order_relaxed);
}

// Splits the F values of `in` into even[0 .. (F+1)/2) and odd[0 .. (F+1)/2), odd[-1] = 0 and,
// for odd F, odd[F/2] = 0: the layout stride2Conv3x3 reads.
inline void splitEvenOdd(const float* in, int F, float* even, float* odd) {
    for (int f = 0; f < F / 2; ++f) {
        even[f] = in[2 * f];
        odd[f] = in[2 * f + 1];
    }
    odd[-1] = 0.0f;
    if (F % 2) {
        even[F / 2] = in[F - 1];
        odd[F / 2] = 0.0f;
    }
}

// One channel of a 3x3 convolution with stride 2 and zero padding 1, plus bias (and ReLU when
// asked): out[To][Fo] from T input rows already split (`split`, row stride ld, even values first,
// odd ones from Fo + 1 on); `zero` is a split row of zeros, read for the rows outside [0, T).
PARAKEET_KERNEL void stride2Conv3x3(const float* split,
                                    std::size_t ld,
                                    int T,
                                    int Fo,
                                    const float* zero,
                                    const float* k,
                                    float bias,
                                    bool relu,
                                    float* __restrict out) {
    const int To = (T - 1) / 2 + 1;
    for (int t = 0; t < To; ++t) {
        const float* in[3];
        for (int i = 0; i < 3; ++i) {
            const int ti = 2 * t - 1 + i;
            in[i] = ti >= 0 && ti < T ? split + static_cast<std::size_t>(ti) * ld : zero;
        }
        const float* __restrict e0 = in[0];
        const float* __restrict e1 = in[1];
        const float* __restrict e2 = in[2];
        const float* __restrict o0 = e0 + Fo + 1;
        const float* __restrict o1 = e1 + Fo + 1;
        const float* __restrict o2 = e2 + Fo + 1;
        float* row = out + static_cast<std::size_t>(t) * Fo;
        for (int f = 0; f < Fo; ++f) {
            float v = k[0] * o0[f - 1];
            v += k[1] * e0[f];
            v += k[2] * o0[f];
            v += k[3] * o1[f - 1];
            v += k[4] * e1[f];
            v += k[5] * o1[f];
            v += k[6] * o2[f - 1];
            v += k[7] * e2[f];
            v += k[8] * o2[f];
            v += bias;
            row[f] = relu ? std::max(0.0f, v) : v;
        }
    }
}

// in[T][F] split for stride2Conv3x3 into split[T + 1][2 * Fo + 1] (Fo = ceil(F / 2)), the last
// row zeros; returns the row stride.
std::size_t splitPlane(const float* in, int T, int F, float* split) {
    const int Fo = (F + 1) / 2;
    const std::size_t ld = 2 * static_cast<std::size_t>(Fo) + 1;
    for (int t = 0; t < T; ++t) {
        float* even = split + static_cast<std::size_t>(t) * ld;
        splitEvenOdd(in + static_cast<std::size_t>(t) * F, F, even, even + Fo + 1);
    }
    std::fill(split + static_cast<std::size_t>(T) * ld,
              split + static_cast<std::size_t>(T + 1) * ld,
              0.0f);
    return ld;
}

// One channel of a depthwise 3x3 stride-2 convolution with bias of in[T][F] into
// out[(T + 1) / 2][(F + 1) / 2], through `split` (the calling thread's scratch for splitPlane).
void depthwiseChannel(
    const float* in, int T, int F, const float* k, float bias, float* out, float* split) {
    const std::size_t ld = splitPlane(in, T, F, split);
    stride2Conv3x3(
        split, ld, T, (F + 1) / 2, split + static_cast<std::size_t>(T) * ld, k, bias, false, out);
}

// In-place radix-2 FFT of m complex values (m a power of two) held as separate real and
// imaginary parts; `twRe`/`twIm` hold each stage's twiddles exp(-2 pi i k / len), k < len / 2,
// for len = 2, 4, ..., m one after the other.
PARAKEET_KERNEL void complexFft(
    double* re, double* im, int m, const int* bitrev, const double* twRe, const double* twIm) {
    for (int k = 0; k < m; ++k) {
        const int r = bitrev[k];
        if (r > k) {
            std::swap(re[k], re[r]);
            std::swap(im[k], im[r]);
        }
    }
    for (int len = 2; len <= m; len <<= 1) {
        const int half = len / 2;
        for (int start = 0; start < m; start += len) {
            double* ar = re + start;
            double* ai = im + start;
            double* br = ar + half;
            double* bi = ai + half;
            for (int k = 0; k < half; ++k) {
                const double vr = br[k] * twRe[k] - bi[k] * twIm[k];
                const double vi = br[k] * twIm[k] + bi[k] * twRe[k];
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] += vr;
                ai[k] += vi;
            }
        }
        twRe += half;
        twIm += half;
    }
}

// The power of the m + 1 bins of a real signal of 2m samples from Z, the transform of its even
// samples plus i times its odd ones: X[k] = (Z[k] + conj Z[m-k]) / 2
// - i w^k (Z[k] - conj Z[m-k]) / 2 with w = exp(-2 pi i / 2m) (`w` holds w^k as re, im pairs).
PARAKEET_KERNEL void
realBinsPower(const double* re, const double* im, int m, const double* w, float* power) {
    power[0] = static_cast<float>((re[0] + im[0]) * (re[0] + im[0]));
    power[m] = static_cast<float>((re[0] - im[0]) * (re[0] - im[0]));
    for (int k = 1; k < m; ++k) {
        const double ar = re[k], ai = im[k], br = re[m - k], bi = -im[m - k];
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi); // even part
        const double dr = 0.5 * (ar - br), di = 0.5 * (ai - bi); // odd part times i
        const double wr = w[2 * k], wi = w[2 * k + 1];
        // X = E - i w D
        const double tr = wr * dr - wi * di, ti = wr * di + wi * dr;
        const double xr = er + ti, xi = ei - tr;
        power[k] = static_cast<float>(xr * xr + xi * xi);
    }
}

// The largest value in sixteen independent lanes (a single running maximum would be a chain of
// dependent compares through memory), then the first index holding it.
PARAKEET_KERNEL int firstArgmaxKernel(const float* x, int n) {
    constexpr int kLanes = 16;
    float lanes[kLanes];
    const int full = n / kLanes * kLanes;
    float best = x[0];
    if (full > 0) {
        for (int j = 0; j < kLanes; ++j) {
            lanes[j] = x[j];
        }
        for (int k = kLanes; k < full; k += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                lanes[j] = x[k + j] > lanes[j] ? x[k + j] : lanes[j];
            }
        }
        for (int j = 0; j < kLanes; ++j) {
            best = lanes[j] > best ? lanes[j] : best;
        }
    }
    for (int k = full; k < n; ++k) {
        best = x[k] > best ? x[k] : best;
    }
    int k = 0;
    while (x[k] != best) {
        ++k;
    }
    return k;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Frontend

Frontend::Frontend(const Model::Impl& model, std::size_t maxSamples, ThreadPool* pool)
    : m_model(model)
    , m_ownPool(pool ? nullptr : std::make_unique<ThreadPool>(1))
    , m_pool(pool ? pool : m_ownPool.get())
    , m_maxFrames(maxSamples / static_cast<std::size_t>(model.hop) + 1)
    , m_bins(model.nFft / 2 + 1) {
    const int n = model.nFft;
    m_window.assign(static_cast<std::size_t>(n), 0.0);
    const int offset = (n - model.winLength) / 2;
    for (int k = 0; k < model.winLength; ++k) {
        m_window[static_cast<std::size_t>(offset + k)] = model.window[k];
    }
    // The real frame of n samples is transformed as n/2 complex values (even samples real, odd
    // imaginary) and split into the real transform's bins afterwards: half the work of a complex
    // transform of n. Twiddles are stored stage after stage, contiguous, so that each stage's
    // butterflies vectorise.
    const int m = n / 2;
    m_splitTwiddle.resize(static_cast<std::size_t>(m) * 2);
    for (int k = 0; k < m; ++k) {
        m_splitTwiddle[static_cast<std::size_t>(2 * k)] = std::cos(-2.0 * M_PI * k / n);
        m_splitTwiddle[static_cast<std::size_t>(2 * k + 1)] = std::sin(-2.0 * M_PI * k / n);
    }
    for (int len = 2; len <= m; len <<= 1) {
        for (int k = 0; k < len / 2; ++k) {
            m_stageTwiddleRe.push_back(std::cos(-2.0 * M_PI * k / len));
            m_stageTwiddleIm.push_back(std::sin(-2.0 * M_PI * k / len));
        }
    }
    int bits = 0;
    while ((1 << bits) < m) {
        ++bits;
    }
    m_bitrev.resize(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) {
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((k >> b) & 1) << (bits - 1 - b);
        }
        m_bitrev[static_cast<std::size_t>(k)] = r;
    }
    m_frame.resize(2 * static_cast<std::size_t>(n) * static_cast<std::size_t>(m_pool->size()));
    m_emph.resize(maxSamples);
    m_power.resize(m_maxFrames * static_cast<std::size_t>(m_bins));
    m_logMel.resize(m_maxFrames * static_cast<std::size_t>(model.info.melBins));
    m_features.resize(m_logMel.size());
    m_mean.resize(static_cast<std::size_t>(model.info.melBins));
    m_std.resize(m_mean.size());
}

void Frontend::powerSpectrum(const double* frame, double* scratch, float* power) const {
    const int m = m_model.nFft / 2;
    double* re = scratch;
    double* im = scratch + m;
    for (int k = 0; k < m; ++k) {
        re[k] = frame[2 * k];
        im[k] = frame[2 * k + 1];
    }
    complexFft(re, im, m, m_bitrev.data(), m_stageTwiddleRe.data(), m_stageTwiddleIm.data());
    realBinsPower(re, im, m, m_splitTwiddle.data(), power);
}

int Frontend::compute(const float* x, std::size_t count) {
    const int hop = m_model.hop, n = m_model.nFft, mels = m_model.info.melBins;
    const int frames =
        static_cast<int>(std::min(count / static_cast<std::size_t>(hop), m_maxFrames - 1));
    if (frames <= 0) {
        return 0;
    }
    count = std::min(count, m_emph.size());
    m_emph[0] = x[0];
    for (std::size_t k = 1; k < count; ++k) {
        m_emph[k] = x[k] - m_model.preemph * x[k - 1];
    }
    const long long len = static_cast<long long>(count);
    m_pool->run([&](int part, int parts) {
        double* frame = m_frame.data() + static_cast<std::size_t>(part) * 2 * n;
        const int t0 = ThreadPool::split(frames, 1, part, parts);
        const int t1 = ThreadPool::split(frames, 1, part + 1, parts);
        for (int t = t0; t < t1; ++t) {
            // Samples [lo, hi) of the frame are inside the audio, the rest is zero padding. Three
            // plain loops rather than a test per sample: vectorised, that test becomes masked
            // loads from before and after the buffer.
            const long long start = static_cast<long long>(t) * hop - n / 2;
            const int lo = static_cast<int>(std::clamp(-start, 0LL, static_cast<long long>(n)));
            const int hi =
                static_cast<int>(std::clamp(len - start, static_cast<long long>(lo), 1LL * n));
            std::fill(frame, frame + lo, 0.0);
            const float* samples = m_emph.data() + (start + lo);
            for (int k = lo; k < hi; ++k) {
                frame[k] = samples[k - lo] * m_window[static_cast<std::size_t>(k)];
            }
            std::fill(frame + hi, frame + n, 0.0);
            powerSpectrum(frame, frame + n, m_power.data() + static_cast<std::size_t>(t) * m_bins);
        }
    });
    cblas_sgemm(CblasRowMajor,
                CblasNoTrans,
                CblasTrans,
                frames,
                mels,
                m_bins,
                1.0f,
                m_power.data(),
                m_bins,
                m_model.melFb,
                m_bins,
                0.0f,
                m_logMel.data(),
                mels);
    const std::size_t total = static_cast<std::size_t>(frames) * mels;
    for (std::size_t k = 0; k < total; ++k) {
        m_logMel[k] = std::log(m_logMel[k] + m_model.logGuard);
    }
    for (int m = 0; m < mels; ++m) {
        double sum = 0;
        for (int t = 0; t < frames; ++t) {
            sum += m_logMel[static_cast<std::size_t>(t) * mels + m];
        }
        const double mean = sum / frames;
        double sq = 0;
        for (int t = 0; t < frames; ++t) {
            const double dv = m_logMel[static_cast<std::size_t>(t) * mels + m] - mean;
            sq += dv * dv;
        }
        const double stdev = frames > 1 ? std::sqrt(sq / (frames - 1)) : 0.0;
        m_mean[static_cast<std::size_t>(m)] = mean;
        m_std[static_cast<std::size_t>(m)] = stdev + 1e-5;
        const double inv = 1.0 / (stdev + 1e-5);
        for (int t = 0; t < frames; ++t) {
            const std::size_t i = static_cast<std::size_t>(t) * mels + m;
            m_features[i] = static_cast<float>((m_logMel[i] - mean) * inv);
        }
    }
    return frames;
}

// ---------------------------------------------------------------------------------------------
// Encoder

int Encoder::subsampledLength(int frames) {
    for (int k = 0; k < 3; ++k) {
        frames = frames <= 0 ? 0 : (frames - 1) / 2 + 1;
    }
    return frames;
}

Encoder::Encoder(const Model::Impl& model, int maxFeatureFrames, ThreadPool* pool)
    : m_model(model)
    , m_ownPool(pool ? nullptr : std::make_unique<ThreadPool>(1))
    , m_pool(pool ? pool : m_ownPool.get())
    , m_maxT(subsampledLength(maxFeatureFrames))
    , m_d(model.info.dModel)
    , m_heads(model.info.heads)
    , m_dk(model.info.dModel / model.info.heads)
    , m_ff(model.info.ffDim)
    , m_kernel(model.info.convKernel) {
    const std::size_t C = static_cast<std::size_t>(model.info.subsamplingChannels);
    const std::size_t F = static_cast<std::size_t>(model.info.melBins);
    const std::size_t T1 = (maxFeatureFrames - 1) / 2 + 1, F1 = (F - 1) / 2 + 1;
    const std::size_t T2 = (T1 - 1) / 2 + 1, F2 = (F1 - 1) / 2 + 1;
    const std::size_t T = static_cast<std::size_t>(std::max(m_maxT, 1));
    const std::size_t d = static_cast<std::size_t>(m_d);
    const std::size_t threads = static_cast<std::size_t>(m_pool->size());
    m_featSplit.resize(static_cast<std::size_t>(std::max(maxFeatureFrames, 1) + 1) * (2 * F1 + 1));
    m_splitSize = (T1 + 1) * (F1 + 2);
    m_split.resize(threads * m_splitSize);
    m_s0.resize(threads * T1 * F1);
    // The pointwise convolutions read their input in whole panels: a partial last one reads up
    // to a panel past the last channel's row.
    m_s1.resize(C * T2 * F2 + kPanel);
    m_s2.resize(C * T2 * F2);
    m_flat.resize(T * C * static_cast<std::size_t>(model.freqAfterSubsampling));
    m_x.resize(T * d);
    m_ln.resize(T * d);
    m_hidden.resize(T * std::max<std::size_t>(static_cast<std::size_t>(m_ff), 2 * d));
    m_q.resize(T * d);
    m_k.resize(T * d);
    m_v.resize(T * d);
    m_qu.resize(T * d);
    m_qv.resize(T * d);
    m_pe.resize((2 * T - 1) * d);
    m_scores.resize(threads * T * T);
    m_bd.resize(threads * (kBdLead + T * (2 * T - 1)));
    const int flat = model.info.subsamplingChannels * model.freqAfterSubsampling;
    const int T32 = static_cast<int>(T);
    m_in = PreparedRows(model.precision, T32, std::max({m_d, m_ff, flat}));
    m_posIn = PreparedRows(model.precision, 2 * T32 - 1, m_d);
    // bf16 runs attention's activation products on the bf16 kernel as well. int8 keeps them in
    // fp32 (on the fp32 kernel, which needs only AVX-512): its per-row quantisation makes the
    // encoder output jump with the smallest change of its input, and the extra bf16 rounding of
    // scores and context changed the transcripts of the small test models (their int8 decisions
    // sit on near-ties); int8 also runs on CPUs with VNNI but without AVX512-BF16.
    const auto aligned = [](std::size_t bytes) {
        return static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    };
    const std::size_t layerHeads = model.layers.size() * static_cast<std::size_t>(m_heads);
    if (model.precision == Precision::Bf16) {
        m_attentionKernel = AttentionKernel::Bf16;
        m_dkPad = (m_dk + 1) / 2 * 2;
        const std::size_t tPad = (T + 1) / 2 * 2;
        m_attRowsPerThread = 2 * T * static_cast<std::size_t>(m_dkPad) + T * tPad;
        m_attRows.resize(threads * m_attRowsPerThread);
        m_kPanelBytes = bf16PanelBytes(static_cast<std::int64_t>(T), m_dk);
        m_vPanelBytes = bf16PanelBytes(m_dk, static_cast<std::int64_t>(T));
        m_posPanelBytes =
            (bf16PanelBytes(2 * static_cast<std::int64_t>(T) - 1, m_dk) + 63) / 64 * 64;
    } else if (model.precision == Precision::Int8 && cpuFeatures().avx512f) {
        m_attentionKernel = AttentionKernel::Fp32;
        m_kPanelBytes = fp32PanelFloats(static_cast<std::int64_t>(T), m_dk) * sizeof(float);
        m_posPanelBytes =
            (fp32PanelFloats(2 * static_cast<std::int64_t>(T) - 1, m_dk) * sizeof(float) + 63) /
            64 * 64;
        // v is read in place, whole panels at a time: the last head's last row reads up to a
        // panel past the end.
        m_v.resize(m_v.size() + kPanel);
    }
    if (m_attentionKernel == AttentionKernel::Blas) {
        m_posCache.reset(new float[model.layers.size() * (2 * T - 1) * d]);
    } else {
        m_posRows.resize((2 * T - 1) * d);
        const std::size_t perThread = attentionPanelBytes();
        // Zeroed: the columns of a partial panel past T (or dk) are computed and then masked.
        m_attPanels.reset(aligned(threads * perThread));
        std::memset(m_attPanels.get(), 0, threads * perThread);
        // Pages are touched only as positions are packed.
        m_posPanels.reset(aligned(layerHeads * m_posPanelBytes));
    }
    m_ctx.resize(T * d);
    m_convHidden.resize(threads * T * 2 * kColumnBlock);
    m_convGlu.resize(threads * T * kColumnBlock);
    m_tmp.resize(T * d);
}

void Encoder::subsample(const float* feats, int T, int* outFrames) {
    const Model::Impl& m = m_model;
    const int C = m.info.subsamplingChannels, F = m.info.melBins;
    const int T1 = (T - 1) / 2 + 1, F1 = (F - 1) / 2 + 1;
    const int T2 = (T1 - 1) / 2 + 1, F2 = (F1 - 1) / 2 + 1;
    const int T3 = (T2 - 1) / 2 + 1, F3 = (F2 - 1) / 2 + 1;
    // The convolutions read their input rows split into even and odd columns (stride2Conv3x3):
    // the features once for every channel of conv.0, each channel's plane before its depthwise
    // convolution.
    const std::size_t ld = splitPlane(feats, T, F, m_featSplit.data());
    const float* zeroRow = m_featSplit.data() + static_cast<std::size_t>(T) * ld;
    // conv.0 + ReLU + depthwise conv.2 one channel at a time: the full-resolution conv.0 output
    // (the largest tensor of the model) is never held for more than one channel per thread, and
    // that plane stays in cache between the two convolutions.
    m_pool->run([&](int part, int parts) {
        float* plane = m_s0.data() + static_cast<std::size_t>(part) * T1 * F1;
        float* split = m_split.data() + static_cast<std::size_t>(part) * m_splitSize;
        const int c1 = ThreadPool::split(C, 1, part + 1, parts);
        for (int c = ThreadPool::split(C, 1, part, parts); c < c1; ++c) {
            stride2Conv3x3(
                m_featSplit.data(), ld, T, F1, zeroRow, m.conv0w + c * 9, m.conv0b[c], true, plane);
            depthwiseChannel(plane,
                             T1,
                             F1,
                             m.dw1w + static_cast<std::size_t>(c) * 9,
                             m.dw1b[c],
                             m_s1.data() + static_cast<std::size_t>(c) * T2 * F2,
                             split);
        }
    });
    pointwiseRelu(m_s1.data(), C, T2 * F2, m.pw1w, m.pw1b, m_s2.data());
    m_pool->run([&](int part, int parts) {
        float* split = m_split.data() + static_cast<std::size_t>(part) * m_splitSize;
        const int c1 = ThreadPool::split(C, 1, part + 1, parts);
        for (int c = ThreadPool::split(C, 1, part, parts); c < c1; ++c) {
            depthwiseChannel(m_s2.data() + static_cast<std::size_t>(c) * T2 * F2,
                             T2,
                             F2,
                             m.dw2w + static_cast<std::size_t>(c) * 9,
                             m.dw2b[c],
                             m_s1.data() + static_cast<std::size_t>(c) * T3 * F3,
                             split);
        }
    });
    pointwiseRelu(m_s1.data(), C, T3 * F3, m.pw2w, m.pw2b, m_s2.data());
    const int flat = C * F3;
    for (int t = 0; t < T3; ++t) {
        float* dst = m_flat.data() + static_cast<std::size_t>(t) * flat;
        for (int c = 0; c < C; ++c) {
            std::memcpy(dst + c * F3,
                        m_s2.data() + (static_cast<std::size_t>(c) * T3 + t) * F3,
                        sizeof(float) * F3);
        }
    }
    linear(m_flat.data(), T3, m.preOut, m_d, m_x.data());
    if (m.xscaling) {
        const float s = std::sqrt(static_cast<float>(m_d));
        for (std::size_t k = 0; k < static_cast<std::size_t>(T3) * m_d; ++k) {
            m_x[k] *= s;
        }
    }
    *outFrames = T3;
}

void Encoder::pointwiseRelu(
    const float* in, int C, int N, const float* w, const float* b, float* out) {
    if (cpuFeatures().avx512f) {
        // Split by positions: each thread reads its own columns of `in` (megabytes, from
        // memory) once, the weights (C x C) stay in cache, and bias and ReLU follow each block
        // of columns while it is in cache.
        const Fp32Columns columns{in, static_cast<std::size_t>(N), kPanel};
        m_pool->parallelFor(N, kColumnAlign, [&](int n0, int n1) {
            for (int b0 = n0; b0 < n1; b0 += kColumnBlock) {
                const int b1 = std::min(n1, b0 + kColumnBlock);
                fp32Product(w, C, C, columns, C, b0, b1, out + b0, N);
                biasReluRows(out + b0, C, static_cast<std::size_t>(N), b1 - b0, b);
            }
        });
        return;
    }
    m_pool->parallelFor(C, 1, [&](int c0, int c1) {
        cblas_sgemm(CblasRowMajor,
                    CblasNoTrans,
                    CblasNoTrans,
                    c1 - c0,
                    N,
                    C,
                    1.0f,
                    w + static_cast<std::size_t>(c0) * C,
                    C,
                    in,
                    N,
                    0.0f,
                    out + static_cast<std::size_t>(c0) * N,
                    N);
        biasReluRows(out + static_cast<std::size_t>(c0) * N,
                     c1 - c0,
                     static_cast<std::size_t>(N),
                     N,
                     b + c0);
    });
}

void Encoder::prepare(PreparedRows& in, const float* x, int rows, int k) {
    in.bind(x, rows, k);
    if (in.needsReduction()) {
        m_pool->parallelFor(rows, 1, [&](int r0, int r1) { in.reduce(r0, r1); });
    }
}

void Encoder::linear(
    const float* x, int rows, const LayerWeights::Linear& w, int out, float* y, Activation act) {
    prepare(m_in, x, rows, w.m.cols());
    linearOnPrepared(w, out, y, act);
}

void Encoder::linearOnPrepared(const LayerWeights::Linear& w, int out, float* y, Activation act) {
    const int rows = m_in.rows();
    // int8 adds the bias and applies SiLU in the kernel, while the sums are in registers.
    const bool fused = w.m.fusesEpilogue();
    m_pool->parallelFor(out, kColumnAlign, [&](int o0, int o1) {
        // A block of columns at a time, so that bias and activation read the product's output
        // while it is still in cache.
        for (int b0 = o0; b0 < o1; b0 += kColumnBlock) {
            const int b1 = std::min(o1, b0 + kColumnBlock);
            if (fused) {
                w.m.multiply(m_in, b0, b1, y, out, Epilogue{w.b, act == Activation::Silu});
                continue;
            }
            w.m.multiply(m_in, b0, b1, y, out);
            biasSiluColumns(y, rows, out, b0, b1, w.b, act == Activation::Silu);
        }
    });
}

void Encoder::residualNorm(float scale, const LayerWeights::Norm& n, float* out, int T) {
    const int d = m_d;
    // The normalised rows are the next products' input: each thread reduces its own rows right
    // after computing them, while they are in cache, and no separate pass is needed.
    const bool reduce = out == m_ln.data() && m_in.needsReduction();
    if (out == m_ln.data()) {
        m_in.bind(out, T, d);
    }
    m_pool->parallelFor(T, 1, [&](int t0, int t1) {
        residualLayerNorm(m_x.data(), m_tmp.data(), scale, n.w, n.b, d, t0, t1, out);
        if (reduce) {
            m_in.reduce(t0, t1);
        }
    });
}

void Encoder::feedForward(const LayerWeights::Linear& a, const LayerWeights::Linear& b, int T) {
    linearOnPrepared(a, m_ff, m_hidden.data(), Activation::Silu);
    linear(m_hidden.data(), T, b, m_d, m_tmp.data());
}

void Encoder::attention(int index, int T) {
    const LayerWeights& w = m_model.layers[static_cast<std::size_t>(index)];
    const int d = m_d, dk = m_dk, P = 2 * T - 1;
    const std::size_t maxRows = 2 * static_cast<std::size_t>(std::max(m_maxT, 1)) - 1;
    float* layerPositions = m_attentionKernel == AttentionKernel::Blas
                                ? m_posCache.get() + static_cast<std::size_t>(index) * maxRows *
                                                         static_cast<std::size_t>(d)
                                : m_posRows.data();
    float* positions = layerPositions + static_cast<std::size_t>(m_maxT - T) * d;
    const bool cached = T <= m_posCachedT;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    // q, k and v read the same rows, reduced once (by residualNorm); so do the positions'
    // products.
    if (!cached) {
        prepare(m_posIn, m_pe.data(), P, d);
    }
    // Each thread projects q, k, v and positions for its own heads and runs those heads'
    // attention: no thread waits for another until the output projection.
    m_pool->run([&](int part, int parts) {
        const int h0 = ThreadPool::split(m_heads, 1, part, parts);
        const int h1 = ThreadPool::split(m_heads, 1, part + 1, parts);
        if (h0 >= h1) {
            return;
        }
        const int c0 = h0 * dk, c1 = h1 * dk;
        w.q.m.multiply(m_in, c0, c1, m_q.data(), d);
        w.k.m.multiply(m_in, c0, c1, m_k.data(), d);
        w.v.m.multiply(m_in, c0, c1, m_v.data(), d);
        if (!cached) {
            w.pos.m.multiply(m_posIn, c0, c1, positions, d);
            for (int h = h0; h < h1; ++h) {
                // Columns as the cache's rows: the window's positions are columns
                // [m_maxT - T, m_maxT - T + P).
                const float* rows = layerPositions + static_cast<std::size_t>(h) * dk;
                std::uint8_t* panels = positionPanels(index, h);
                const int p0 = m_maxT - T, p1 = m_maxT - T + P;
                if (m_attentionKernel == AttentionKernel::Bf16) {
                    packBf16PanelColumns(rows, d, p0, p1, dk, panels);
                } else if (m_attentionKernel == AttentionKernel::Fp32) {
                    packFp32PanelColumns(rows, d, p0, p1, dk, reinterpret_cast<float*>(panels));
                }
            }
        }
        attentionBiases(m_q.data(),
                        m_k.data(),
                        m_v.data(),
                        m_qu.data(),
                        m_qv.data(),
                        T,
                        d,
                        c0,
                        c1,
                        w.q.b,
                        w.k.b,
                        w.v.b,
                        w.posBiasU,
                        w.posBiasV);
        if (m_attentionKernel == AttentionKernel::Bf16) {
            for (int h = h0; h < h1; ++h) {
                headBf16(index, h, T, part, scale);
            }
            return;
        }
        if (m_attentionKernel == AttentionKernel::Fp32) {
            for (int h = h0; h < h1; ++h) {
                headFp32(index, h, T, part, scale);
            }
            return;
        }
        float* scores = m_scores.data() + static_cast<std::size_t>(part) * T * T;
        float* bdAll = m_bd.data() + static_cast<std::size_t>(part) * (kBdLead + T * P) + kBdLead;
        for (int h = h0; h < h1; ++h) {
            const std::size_t off = static_cast<std::size_t>(h) * dk;
            cblas_sgemm(CblasRowMajor,
                        CblasNoTrans,
                        CblasTrans,
                        T,
                        T,
                        dk,
                        1.0f,
                        m_qu.data() + off,
                        d,
                        m_k.data() + off,
                        d,
                        0.0f,
                        scores,
                        T);
            cblas_sgemm(CblasRowMajor,
                        CblasNoTrans,
                        CblasTrans,
                        T,
                        P,
                        dk,
                        1.0f,
                        m_qv.data() + off,
                        d,
                        positions + off,
                        d,
                        0.0f,
                        bdAll,
                        P);
            relativeSoftmax(scores, bdAll, T, P, scale);
            cblas_sgemm(CblasRowMajor,
                        CblasNoTrans,
                        CblasNoTrans,
                        T,
                        dk,
                        T,
                        1.0f,
                        scores,
                        T,
                        m_v.data() + off,
                        d,
                        0.0f,
                        m_ctx.data() + off,
                        d);
        }
    });
    linear(m_ctx.data(), T, w.out, d, m_tmp.data());
}

void Encoder::headBf16(int index, int h, int T, int part, float scale) {
    const int d = m_d, dk = m_dk, dkPad = m_dkPad, P = 2 * T - 1, tPad = (T + 1) / 2 * 2;
    const std::size_t off = static_cast<std::size_t>(h) * dk;
    const std::size_t rowsT = static_cast<std::size_t>(T);
    std::uint16_t* qu = m_attRows.data() + static_cast<std::size_t>(part) * m_attRowsPerThread;
    std::uint16_t* qv = qu + rowsT * dkPad;
    std::uint16_t* probs = qv + rowsT * dkPad;
    std::uint8_t* kPanels =
        m_attPanels.get() + static_cast<std::size_t>(part) * attentionPanelBytes();
    std::uint8_t* vPanels = kPanels + (m_kPanelBytes + 63) / 64 * 64;
    const std::uint8_t* posPanels = positionPanels(index, h);
    float* scores = m_scores.data() + static_cast<std::size_t>(part) * T * T;
    float* bdAll = m_bd.data() + static_cast<std::size_t>(part) * (kBdLead + rowsT * P) + kBdLead;

    roundRowsToBf16(m_qu.data() + off, d, T, dk, qu, dkPad);
    roundRowsToBf16(m_qv.data() + off, d, T, dk, qv, dkPad);
    packBf16PanelColumns(m_k.data() + off, d, 0, T, dk, kPanels);
    packBf16PanelColumnsTransposed(m_v.data() + off, d, 0, dk, T, vPanels);
    bf16Product(qu, dkPad, T, kPanels, dk, 0, T, scores, T);
    // Only the band of position scores each row's softmax reads; the window's column c is
    // column m_maxT - T + c of the cached panels.
    bf16RelativeBand(qv, dkPad, T, posPanels, dk, m_maxT - T, bdAll, P);
    relativeSoftmax(scores, bdAll, T, P, scale);
    roundRowsToBf16(scores, T, T, T, probs, tPad);
    bf16Product(probs, tPad, T, vPanels, T, 0, dk, m_ctx.data() + off, d);
}

void Encoder::headFp32(int index, int h, int T, int part, float scale) {
    const int d = m_d, dk = m_dk, P = 2 * T - 1;
    const std::size_t off = static_cast<std::size_t>(h) * dk;
    auto* kPanels = reinterpret_cast<float*>(m_attPanels.get() + static_cast<std::size_t>(part) *
                                                                     attentionPanelBytes());
    const auto* posPanels = reinterpret_cast<const float*>(positionPanels(index, h));
    float* scores = m_scores.data() + static_cast<std::size_t>(part) * T * T;
    float* bdAll = m_bd.data() +
                   static_cast<std::size_t>(part) * (kBdLead + static_cast<std::size_t>(T) * P) +
                   kBdLead;

    packFp32PanelColumns(m_k.data() + off, d, 0, T, dk, kPanels);
    fp32Product(m_qu.data() + off, d, T, fp32Panels(kPanels, dk), dk, 0, T, scores, T);
    // Only the band of position scores each row's softmax reads; the window's column c is
    // column m_maxT - T + c of the cached panels.
    fp32RelativeBand(m_qv.data() + off, d, T, fp32Panels(posPanels, dk), dk, m_maxT - T, bdAll, P);
    relativeSoftmax(scores, bdAll, T, P, scale);
    const Fp32Columns v{m_v.data() + off, static_cast<std::size_t>(d), kPanel};
    fp32Product(scores, T, T, v, T, 0, dk, m_ctx.data() + off, d);
}

void Encoder::convModule(const LayerWeights& w, int T) {
    const int d = m_d, K = m_kernel;
    // Pointwise conv 1, GLU, depthwise conv over time (zero padding), folded batch norm and SiLU
    // only mix values within a channel after the GEMM, so each thread takes a block of channels
    // through all of them, kColumnBlock channels at a time in buffers of its own, so that the
    // GEMM's output is read again while it is in cache. m_in holds m_ln, reduced by residualNorm.
    const int B = kColumnBlock;
    m_pool->run([&](int part, int parts) {
        float* values = m_convHidden.data() + static_cast<std::size_t>(part) * T * 2 * B;
        float* gates = values + B;
        float* glu = m_convGlu.data() + static_cast<std::size_t>(part) * T * B;
        const int c1 = ThreadPool::split(d, kColumnAlign, part + 1, parts);
        for (int b0 = ThreadPool::split(d, kColumnAlign, part, parts); b0 < c1; b0 += B) {
            const int n = std::min(c1 - b0, B);
            w.pw1.m.multiplyColumns(m_in, b0, b0 + n, values, 2 * B);
            w.pw1.m.multiplyColumns(m_in, d + b0, d + b0 + n, gates, 2 * B);
            // Into m_q (free here): other threads still read m_ln.
            convAfterPointwise(values,
                               gates,
                               2 * B,
                               w.pw1.b ? w.pw1.b + b0 : nullptr,
                               w.pw1.b ? w.pw1.b + d + b0 : nullptr,
                               T,
                               n,
                               w.dwTransposed.data() + b0,
                               d,
                               K,
                               w.bnScale.data() + b0,
                               w.bnShift.data() + b0,
                               glu,
                               m_q.data() + b0,
                               d);
        }
    });
    linear(m_q.data(), T, w.pw2, d, m_tmp.data());
}

void Encoder::layer(int index, int T) {
    const LayerWeights& w = m_model.layers[static_cast<std::size_t>(index)];
    residualNorm(0.0f, w.normFf1, m_ln.data(), T);
    feedForward(w.ff1a, w.ff1b, T);
    tap("ff1", m_tmp.data(), T, m_d);
    residualNorm(0.5f, w.normAtt, m_ln.data(), T);
    attention(index, T);
    tap("att", m_tmp.data(), T, m_d);
    residualNorm(1.0f, w.normConv, m_ln.data(), T);
    convModule(w, T);
    tap("conv", m_tmp.data(), T, m_d);
    residualNorm(1.0f, w.normFf2, m_ln.data(), T);
    feedForward(w.ff2a, w.ff2b, T);
    tap("ff2", m_tmp.data(), T, m_d);
    residualNorm(0.5f, w.normOut, m_x.data(), T);
    tap("out", m_x.data(), T, m_d);
}

int Encoder::compute(const float* features,
                     int frames,
                     const std::atomic<bool>* abort,
                     const std::atomic<bool>* interrupt) {
    if (frames <= 0) {
        return 0;
    }
    int T = 0;
    subsample(features, frames, &T);
    T = std::min(T, m_maxT);
    tap("subsampling", m_x.data(), T, m_d);
    // Sinusoidal relative positions T-1 ... -(T-1), computed in float32 as torch does; only
    // the layers' positional projections read them, and those are cached up to m_posCachedT.
    const int d = m_d;
    const bool positionsNeeded = T > m_posCachedT || m_tap;
    m_pool->parallelFor(positionsNeeded ? 2 * T - 1 : 0, 1, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float pos = static_cast<float>(T - 1 - r);
            float* row = m_pe.data() + static_cast<std::size_t>(r) * d;
            for (int i = 0; i < d / 2; ++i) {
                const float div = std::exp(static_cast<float>(2 * i) *
                                           (-std::log(10000.0f) / static_cast<float>(d)));
                const float a = pos * div;
                row[2 * i] = std::sin(a);
                row[2 * i + 1] = std::cos(a);
            }
        }
    });
    tap("pos_emb", m_pe.data(), 2 * T - 1, d);
    const int layers = static_cast<int>(m_model.layers.size());
    for (int l = 0; l < layers; ++l) {
        if (aborted(abort) || aborted(interrupt)) {
            return -1; // layers not reached hold rows up to m_posCachedT only
        }
        layer(l, T);
    }
    m_posCachedT = std::max(m_posCachedT, T);
    return T;
}

// ---------------------------------------------------------------------------------------------
// Decoder

int firstArgmax(const float* x, int n) {
    return firstArgmaxKernel(x, n);
}

void biasSilu(float* y, int rows, int ld, int o0, int o1, const float* bias, bool silu) {
    biasSiluColumns(y, rows, ld, o0, o1, bias, silu);
}

Decoder::Decoder(const Model::Impl& model, int maxFrames, ThreadPool* pool)
    : m_model(model)
    , m_ownPool(pool ? nullptr : std::make_unique<ThreadPool>(1))
    , m_pool(pool ? pool : m_ownPool.get())
    , m_H(model.info.predHidden)
    , m_J(model.info.jointHidden)
    , m_outputs(model.info.vocabSize + 1 + static_cast<int>(model.info.durations.size()))
    , m_blank(model.info.vocabSize) {
    m_encProj.resize(static_cast<std::size_t>(std::max(maxFrames, 1)) * m_J);
    m_gates.resize(4 * static_cast<std::size_t>(m_H));
    m_input.resize(static_cast<std::size_t>(m_H));
    m_hPrev.resize(static_cast<std::size_t>(m_H));
    m_z.resize(static_cast<std::size_t>(m_J));
    m_logits.resize(static_cast<std::size_t>(m_outputs));
    m_zBatch.resize(static_cast<std::size_t>(kLookahead) * m_J);
    m_inputRows = PreparedRows(model.precision, 1, m_H);
    m_hPrevRows = PreparedRows(model.precision, 1, m_H);
    m_logitBatch.resize(static_cast<std::size_t>(kLookahead) * m_outputs);
}

void Decoder::reset(State* s) {
    const std::size_t layers = m_model.lstmWih.size();
    s->h.assign(layers * m_H, 0.0f);
    s->c.assign(layers * m_H, 0.0f);
    s->predProj.assign(static_cast<std::size_t>(m_J), 0.0f);
    s->frameCarry = 0;
    predict(-1, s);
}

void Decoder::predict(int token, State* s) {
    const int H = m_H;
    // The start symbol (blank) enters as a zero vector.
    const float* input = m_input.data();
    if (token < 0 || token >= m_blank) {
        std::fill(m_input.begin(), m_input.end(), 0.0f);
    } else {
        input = m_model.embed + static_cast<std::size_t>(token) * H;
    }
    for (std::size_t l = 0; l < m_model.lstmWih.size(); ++l) {
        float* h = s->h.data() + l * H;
        float* c = s->c.data() + l * H;
        // Both inputs are reduced once, here: every gate product on every thread reads them.
        m_inputRows.bind(input, 1, H);
        m_inputRows.reduce(0, 1);
        std::memcpy(m_hPrev.data(), h, sizeof(float) * H);
        m_hPrevRows.bind(m_hPrev.data(), 1, H);
        m_hPrevRows.reduce(0, 1);
        // Each thread computes the four gates of its own units and updates those units.
        m_pool->parallelFor(H, kColumnAlign, [&](int k0, int k1) {
            const int n = k1 - k0;
            for (int gate = 0; gate < 4; ++gate) {
                const std::size_t row = static_cast<std::size_t>(gate) * H + k0;
                float* g = m_gates.data() + row;
                std::memcpy(g, m_model.lstmBias[l].data() + row, sizeof(float) * n);
                const int r0 = static_cast<int>(row);
                m_model.lstmWih[l].multiply(m_inputRows, r0, r0 + n, m_gates.data(), 4 * H, true);
                m_model.lstmWhh[l].multiply(m_hPrevRows, r0, r0 + n, m_gates.data(), 4 * H, true);
            }
            lstmCell(m_gates.data(), H, k0, k1, c, h);
        });
        input = h;
    }
    m_inputRows.bind(input, 1, H);
    m_inputRows.reduce(0, 1);
    m_pool->parallelFor(m_J, kColumnAlign, [&](int j0, int j1) {
        std::memcpy(s->predProj.data() + j0, m_model.jointPred.b + j0, sizeof(float) * (j1 - j0));
        m_model.jointPred.m.multiply(m_inputRows, j0, j1, s->predProj.data(), m_J, true);
    });
    s->lastToken = token;
}

const float* Decoder::projectEncoder(const float* encoder, int frames) {
    m_pool->parallelFor(m_J, kColumnAlign, [&](int j0, int j1) {
        m_model.jointEnc.m.multiply(encoder, frames, j0, j1, m_encProj.data(), m_J);
        for (int r = 0; r < frames; ++r) {
            float* row = m_encProj.data() + static_cast<std::size_t>(r) * m_J;
            for (int j = j0; j < j1; ++j) {
                row[j] += m_model.jointEnc.b[j];
            }
        }
    });
    return m_encProj.data();
}

void Decoder::jointOut(const float* z, int rows, float* logits) {
    m_pool->parallelFor(m_outputs, kColumnAlign, [&](int o0, int o1) {
        if (rows == 1) {
            std::memcpy(logits + o0, m_model.jointOut.b + o0, sizeof(float) * (o1 - o0));
            m_model.jointOut.m.multiply(z, 1, o0, o1, logits, m_outputs, true);
            return;
        }
        m_model.jointOut.m.multiply(z, rows, o0, o1, logits, m_outputs);
        for (int r = 0; r < rows; ++r) {
            float* row = logits + static_cast<std::size_t>(r) * m_outputs;
            for (int o = o0; o < o1; ++o) {
                row[o] += m_model.jointOut.b[o];
            }
        }
    });
}

const float* Decoder::joint(const float* encProj, const State& s) {
    for (int k = 0; k < m_J; ++k) {
        m_z[static_cast<std::size_t>(k)] =
            std::max(0.0f, encProj[k] + s.predProj[static_cast<std::size_t>(k)]);
    }
    jointOut(m_z.data(), 1, m_logits.data());
    return m_logits.data();
}

bool Decoder::decode(const float* encoder,
                     int frames,
                     int begin,
                     int end,
                     int frameBase,
                     State* s,
                     std::vector<Token>* tokens,
                     const std::atomic<bool>* abort) {
    end = std::min(end, frames);
    int t = begin + s->frameCarry;
    if (t < end) {
        projectEncoder(encoder + static_cast<std::size_t>(begin) * m_model.info.dModel,
                       end - begin);
    }
    const TdtRules rules{m_blank,
                         m_model.info.durations.data(),
                         static_cast<int>(m_model.info.durations.size()),
                         m_model.info.maxSymbolsPerFrame};
    // Blanks leave the prediction unchanged, so the joint of the next few frames is computed in
    // one batch (the output weights are read once) and reused until a token is emitted.
    // Right after a token the next frame alone: tokens often follow each other, and then the
    // other rows of a batch would be computed for nothing.
    int cacheStart = 0, cacheCount = 0;
    bool afterToken = false;
    auto jointAt = [&](int frame) -> const float* {
        if (frame < cacheStart || frame >= cacheStart + cacheCount) {
            cacheStart = frame;
            cacheCount = std::min(afterToken ? 1 : kLookahead, end - frame);
            afterToken = false;
            for (int r = 0; r < cacheCount; ++r) {
                const float* e =
                    m_encProj.data() + static_cast<std::size_t>(frame + r - begin) * m_J;
                float* z = m_zBatch.data() + static_cast<std::size_t>(r) * m_J;
                for (int k = 0; k < m_J; ++k) {
                    z[k] = std::max(0.0f, e[k] + s->predProj[static_cast<std::size_t>(k)]);
                }
            }
            jointOut(m_zBatch.data(), cacheCount, m_logitBatch.data());
        }
        return m_logitBatch.data() + static_cast<std::size_t>(frame - cacheStart) * m_outputs;
    };
    auto emit = [&](int token, int frame, int duration) {
        tokens->push_back({token, frameBase + frame, duration});
        predict(token, s);
        cacheCount = 0;
        afterToken = true;
    };
    t = greedyTdt(rules, t, end, jointAt, emit, [&] { return aborted(abort); });
    if (aborted(abort)) {
        return false;
    }
    s->frameCarry = std::max(0, t - end);
    return true;
}

} // namespace parakeet::detail
