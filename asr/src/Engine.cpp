#include "Engine.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace parakeet::detail {

namespace {

// y[rows, out] = x[rows, in] * W[out, in]^T (+ b)
void linear(const float* x, int rows, int in, const float* w, const float* b, int out, float* y) {
    cblas_sgemm(
        CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, x, in, w, in, 0.0f, y, out);
    if (b) {
        for (int r = 0; r < rows; ++r) {
            float* row = y + static_cast<std::size_t>(r) * out;
            for (int o = 0; o < out; ++o) {
                row[o] += b[o];
            }
        }
    }
}

inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

inline float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

bool aborted(const std::atomic<bool>* abort) {
    return abort && abort->load(std::memory_order_relaxed);
}

// 3x3 stride-2 pad-1 depthwise conv over [C][T][F] -> [C][T'][F'] (+bias).
void depthwise3x3(
    const float* in, int C, int T, int F, const float* w, const float* b, float* out) {
    const int To = (T - 1) / 2 + 1, Fo = (F - 1) / 2 + 1;
    for (int c = 0; c < C; ++c) {
        const float* src = in + static_cast<std::size_t>(c) * T * F;
        const float* k = w + c * 9;
        float* dst = out + static_cast<std::size_t>(c) * To * Fo;
        for (int t = 0; t < To; ++t) {
            for (int f = 0; f < Fo; ++f) {
                float acc = b[c];
                for (int i = 0; i < 3; ++i) {
                    const int ti = 2 * t - 1 + i;
                    if (ti < 0 || ti >= T) {
                        continue;
                    }
                    for (int j = 0; j < 3; ++j) {
                        const int fj = 2 * f - 1 + j;
                        if (fj >= 0 && fj < F) {
                            acc += k[i * 3 + j] * src[ti * F + fj];
                        }
                    }
                }
                dst[t * Fo + f] = acc;
            }
        }
    }
}

// out[C][N] = W[C][C] * in[C][N] + b, ReLU.
void pointwiseRelu(const float* in, int C, int N, const float* w, const float* b, float* out) {
    cblas_sgemm(
        CblasRowMajor, CblasNoTrans, CblasNoTrans, C, N, C, 1.0f, w, C, in, N, 0.0f, out, N);
    for (int c = 0; c < C; ++c) {
        float* row = out + static_cast<std::size_t>(c) * N;
        for (int n = 0; n < N; ++n) {
            row[n] = std::max(0.0f, row[n] + b[c]);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Frontend

Frontend::Frontend(const Model::Impl& model, std::size_t maxSamples)
    : m_model(model)
    , m_maxFrames(maxSamples / static_cast<std::size_t>(model.hop) + 1)
    , m_bins(model.nFft / 2 + 1) {
    const int n = model.nFft;
    m_window.assign(static_cast<std::size_t>(n), 0.0);
    const int offset = (n - model.winLength) / 2;
    for (int k = 0; k < model.winLength; ++k) {
        m_window[static_cast<std::size_t>(offset + k)] = model.window[k];
    }
    m_twiddle.resize(static_cast<std::size_t>(n / 2));
    for (int k = 0; k < n / 2; ++k) {
        m_twiddle[static_cast<std::size_t>(k)] = std::polar(1.0, -2.0 * M_PI * k / n);
    }
    int bits = 0;
    while ((1 << bits) < n) {
        ++bits;
    }
    m_bitrev.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((k >> b) & 1) << (bits - 1 - b);
        }
        m_bitrev[static_cast<std::size_t>(k)] = r;
    }
    m_frame.resize(static_cast<std::size_t>(n));
    m_emph.resize(maxSamples);
    m_power.resize(m_maxFrames * static_cast<std::size_t>(m_bins));
    m_logMel.resize(m_maxFrames * static_cast<std::size_t>(model.info.melBins));
    m_features.resize(m_logMel.size());
    m_mean.resize(static_cast<std::size_t>(model.info.melBins));
    m_std.resize(m_mean.size());
}

void Frontend::fft(std::complex<double>* a) const {
    const int n = m_model.nFft;
    for (int k = 0; k < n; ++k) {
        const int r = m_bitrev[static_cast<std::size_t>(k)];
        if (r > k) {
            std::swap(a[k], a[r]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2, step = n / len;
        for (int start = 0; start < n; start += len) {
            for (int k = 0; k < half; ++k) {
                const std::complex<double> w = m_twiddle[static_cast<std::size_t>(k * step)];
                const std::complex<double> u = a[start + k];
                const std::complex<double> v = a[start + k + half] * w;
                a[start + k] = u + v;
                a[start + k + half] = u - v;
            }
        }
    }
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
    for (int t = 0; t < frames; ++t) {
        const long long start = static_cast<long long>(t) * hop - n / 2;
        for (int k = 0; k < n; ++k) {
            const long long idx = start + k;
            const double v = (idx >= 0 && idx < len) ? m_emph[static_cast<std::size_t>(idx)] : 0.0;
            m_frame[static_cast<std::size_t>(k)] = {v * m_window[static_cast<std::size_t>(k)], 0.0};
        }
        fft(m_frame.data());
        float* p = m_power.data() + static_cast<std::size_t>(t) * m_bins;
        for (int k = 0; k < m_bins; ++k) {
            p[k] = static_cast<float>(std::norm(m_frame[static_cast<std::size_t>(k)]));
        }
    }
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

Encoder::Encoder(const Model::Impl& model, int maxFeatureFrames)
    : m_model(model)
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
    m_im2col.resize(9 * T1 * F1);
    m_s0.resize(std::min<std::size_t>(C, kChannelBlock) * T1 * F1);
    m_s1.resize(C * T2 * F2);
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
    m_p.resize((2 * T - 1) * d);
    m_scores.resize(T * T);
    m_bd.resize(T * (2 * T - 1));
    m_ctx.resize(T * d);
    m_tmp.resize(T * d);
}

void Encoder::subsample(const float* feats, int T, int* outFrames) {
    const Model::Impl& m = m_model;
    const int C = m.info.subsamplingChannels, F = m.info.melBins;
    const int T1 = (T - 1) / 2 + 1, F1 = (F - 1) / 2 + 1;
    const int T2 = (T1 - 1) / 2 + 1, F2 = (F1 - 1) / 2 + 1;
    const int T3 = (T2 - 1) / 2 + 1, F3 = (F2 - 1) / 2 + 1;
    const int N1 = T1 * F1;
    // conv.0 (1 -> C, 3x3, stride 2) as im2col + sgemm; rows past T read as zero.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float* col = m_im2col.data() + static_cast<std::size_t>(i * 3 + j) * N1;
            for (int t = 0; t < T1; ++t) {
                const int ti = 2 * t - 1 + i;
                for (int f = 0; f < F1; ++f) {
                    const int fj = 2 * f - 1 + j;
                    col[t * F1 + f] =
                        (ti >= 0 && ti < T && fj >= 0 && fj < F) ? feats[ti * F + fj] : 0.0f;
                }
            }
        }
    }
    // conv.0 + ReLU + depthwise conv.2 a few channels at a time, so that the full-resolution
    // conv.0 output (the largest tensor of the model) is never held for all channels.
    for (int c0 = 0; c0 < C; c0 += kChannelBlock) {
        const int cb = std::min(kChannelBlock, C - c0);
        cblas_sgemm(CblasRowMajor,
                    CblasNoTrans,
                    CblasNoTrans,
                    cb,
                    N1,
                    9,
                    1.0f,
                    m.conv0w + static_cast<std::size_t>(c0) * 9,
                    9,
                    m_im2col.data(),
                    N1,
                    0.0f,
                    m_s0.data(),
                    N1);
        for (int c = 0; c < cb; ++c) {
            float* row = m_s0.data() + static_cast<std::size_t>(c) * N1;
            for (int n = 0; n < N1; ++n) {
                row[n] = std::max(0.0f, row[n] + m.conv0b[c0 + c]);
            }
        }
        depthwise3x3(m_s0.data(),
                     cb,
                     T1,
                     F1,
                     m.dw1w + static_cast<std::size_t>(c0) * 9,
                     m.dw1b + c0,
                     m_s1.data() + static_cast<std::size_t>(c0) * T2 * F2);
    }
    pointwiseRelu(m_s1.data(), C, T2 * F2, m.pw1w, m.pw1b, m_s2.data());
    depthwise3x3(m_s2.data(), C, T2, F2, m.dw2w, m.dw2b, m_s1.data());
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
    linear(m_flat.data(), T3, flat, m.preOutW, m.preOutB, m_d, m_x.data());
    if (m.xscaling) {
        const float s = std::sqrt(static_cast<float>(m_d));
        for (std::size_t k = 0; k < static_cast<std::size_t>(T3) * m_d; ++k) {
            m_x[k] *= s;
        }
    }
    *outFrames = T3;
}

void Encoder::layerNorm(const float* in, const LayerWeights::Norm& n, float* out, int T) const {
    const int d = m_d;
    for (int t = 0; t < T; ++t) {
        const float* x = in + static_cast<std::size_t>(t) * d;
        float* y = out + static_cast<std::size_t>(t) * d;
        double sum = 0;
        for (int k = 0; k < d; ++k) {
            sum += x[k];
        }
        const float mean = static_cast<float>(sum / d);
        double sq = 0;
        for (int k = 0; k < d; ++k) {
            const float dv = x[k] - mean;
            sq += static_cast<double>(dv) * dv;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / d + 1e-5));
        for (int k = 0; k < d; ++k) {
            y[k] = (x[k] - mean) * inv * n.w[k] + n.b[k];
        }
    }
}

void Encoder::feedForward(const LayerWeights::Linear& a, const LayerWeights::Linear& b, int T) {
    linear(m_ln.data(), T, m_d, a.w, a.b, m_ff, m_hidden.data());
    const std::size_t n = static_cast<std::size_t>(T) * m_ff;
    for (std::size_t k = 0; k < n; ++k) {
        m_hidden[k] = silu(m_hidden[k]);
    }
    linear(m_hidden.data(), T, m_ff, b.w, b.b, m_d, m_tmp.data());
}

void Encoder::attention(const LayerWeights& w, int T) {
    const int d = m_d, H = m_heads, dk = m_dk, P = 2 * T - 1;
    linear(m_ln.data(), T, d, w.q.w, w.q.b, d, m_q.data());
    linear(m_ln.data(), T, d, w.k.w, w.k.b, d, m_k.data());
    linear(m_ln.data(), T, d, w.v.w, w.v.b, d, m_v.data());
    linear(m_pe.data(), P, d, w.pos.w, nullptr, d, m_p.data());
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < d; ++c) {
            const std::size_t i = static_cast<std::size_t>(t) * d + c;
            m_qu[i] = m_q[i] + w.posBiasU[c];
            m_qv[i] = m_q[i] + w.posBiasV[c];
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    for (int h = 0; h < H; ++h) {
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
                    m_scores.data(),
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
                    m_p.data() + off,
                    d,
                    0.0f,
                    m_bd.data(),
                    P);
        for (int i = 0; i < T; ++i) {
            float* row = m_scores.data() + static_cast<std::size_t>(i) * T;
            // Relative shift: column T-1-i+j of the position scores holds relative position i-j.
            const float* bd = m_bd.data() + static_cast<std::size_t>(i) * P + (T - 1 - i);
            float mx = -INFINITY;
            for (int j = 0; j < T; ++j) {
                row[j] = (row[j] + bd[j]) * scale;
                mx = std::max(mx, row[j]);
            }
            float sum = 0;
            for (int j = 0; j < T; ++j) {
                row[j] = std::exp(row[j] - mx);
                sum += row[j];
            }
            const float inv = 1.0f / sum;
            for (int j = 0; j < T; ++j) {
                row[j] *= inv;
            }
        }
        cblas_sgemm(CblasRowMajor,
                    CblasNoTrans,
                    CblasNoTrans,
                    T,
                    dk,
                    T,
                    1.0f,
                    m_scores.data(),
                    T,
                    m_v.data() + off,
                    d,
                    0.0f,
                    m_ctx.data() + off,
                    d);
    }
    linear(m_ctx.data(), T, d, w.out.w, w.out.b, d, m_tmp.data());
}

void Encoder::convModule(const LayerWeights& w, int T) {
    const int d = m_d, K = m_kernel, pad = (K - 1) / 2;
    linear(m_ln.data(), T, d, w.pw1.w, w.pw1.b, 2 * d, m_hidden.data());
    // GLU over channels: first half * sigmoid(second half).
    for (int t = 0; t < T; ++t) {
        const float* src = m_hidden.data() + static_cast<std::size_t>(t) * 2 * d;
        float* dst = m_ctx.data() + static_cast<std::size_t>(t) * d;
        for (int c = 0; c < d; ++c) {
            dst[c] = src[c] * sigmoid(src[d + c]);
        }
    }
    // Depthwise conv over time (zero padding), folded batch norm, SiLU.
    for (int t = 0; t < T; ++t) {
        float* y = m_ln.data() + static_cast<std::size_t>(t) * d;
        std::fill(y, y + d, 0.0f);
        for (int k = 0; k < K; ++k) {
            const int src = t + k - pad;
            if (src < 0 || src >= T) {
                continue;
            }
            const float* g = m_ctx.data() + static_cast<std::size_t>(src) * d;
            const float* wk = w.dwTransposed.data() + static_cast<std::size_t>(k) * d;
            for (int c = 0; c < d; ++c) {
                y[c] += wk[c] * g[c];
            }
        }
        for (int c = 0; c < d; ++c) {
            y[c] = silu(y[c] * w.bnScale[static_cast<std::size_t>(c)] +
                        w.bnShift[static_cast<std::size_t>(c)]);
        }
    }
    linear(m_ln.data(), T, d, w.pw2.w, w.pw2.b, d, m_tmp.data());
}

void Encoder::layer(const LayerWeights& w, int T) {
    const std::size_t n = static_cast<std::size_t>(T) * m_d;
    auto add = [&](float scale) {
        for (std::size_t k = 0; k < n; ++k) {
            m_x[k] += scale * m_tmp[k];
        }
    };
    layerNorm(m_x.data(), w.normFf1, m_ln.data(), T);
    feedForward(w.ff1a, w.ff1b, T);
    tap("ff1", m_tmp.data(), T, m_d);
    add(0.5f);
    layerNorm(m_x.data(), w.normAtt, m_ln.data(), T);
    attention(w, T);
    tap("att", m_tmp.data(), T, m_d);
    add(1.0f);
    layerNorm(m_x.data(), w.normConv, m_ln.data(), T);
    convModule(w, T);
    tap("conv", m_tmp.data(), T, m_d);
    add(1.0f);
    layerNorm(m_x.data(), w.normFf2, m_ln.data(), T);
    feedForward(w.ff2a, w.ff2b, T);
    tap("ff2", m_tmp.data(), T, m_d);
    add(0.5f);
    layerNorm(m_x.data(), w.normOut, m_x.data(), T);
    tap("out", m_x.data(), T, m_d);
}

int Encoder::compute(const float* features, int frames, const std::atomic<bool>* abort) {
    if (frames <= 0) {
        return 0;
    }
    int T = 0;
    subsample(features, frames, &T);
    T = std::min(T, m_maxT);
    tap("subsampling", m_x.data(), T, m_d);
    // Sinusoidal relative positions T-1 ... -(T-1), computed in float32 as torch does.
    const int d = m_d;
    for (int r = 0; r < 2 * T - 1; ++r) {
        const float pos = static_cast<float>(T - 1 - r);
        float* row = m_pe.data() + static_cast<std::size_t>(r) * d;
        for (int i = 0; i < d / 2; ++i) {
            const float div =
                std::exp(static_cast<float>(2 * i) * (-std::log(10000.0f) / static_cast<float>(d)));
            const float a = pos * div;
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
    tap("pos_emb", m_pe.data(), 2 * T - 1, d);
    for (const auto& w : m_model.layers) {
        if (aborted(abort)) {
            return -1;
        }
        layer(w, T);
    }
    return T;
}

// ---------------------------------------------------------------------------------------------
// Decoder

Decoder::Decoder(const Model::Impl& model, int maxFrames)
    : m_model(model)
    , m_H(model.info.predHidden)
    , m_J(model.info.jointHidden)
    , m_outputs(model.info.vocabSize + 1 + static_cast<int>(model.info.durations.size()))
    , m_blank(model.info.vocabSize) {
    m_encProj.resize(static_cast<std::size_t>(std::max(maxFrames, 1)) * m_J);
    m_gates.resize(4 * static_cast<std::size_t>(m_H));
    m_input.resize(static_cast<std::size_t>(m_H));
    m_z.resize(static_cast<std::size_t>(m_J));
    m_logits.resize(static_cast<std::size_t>(m_outputs));
    m_zBatch.resize(static_cast<std::size_t>(kLookahead) * m_J);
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
    if (token < 0 || token >= m_blank) {
        std::fill(m_input.begin(), m_input.end(), 0.0f);
    } else {
        std::memcpy(
            m_input.data(), m_model.embed + static_cast<std::size_t>(token) * H, sizeof(float) * H);
    }
    for (std::size_t l = 0; l < m_model.lstmWih.size(); ++l) {
        float* h = s->h.data() + l * H;
        float* c = s->c.data() + l * H;
        std::memcpy(m_gates.data(), m_model.lstmBias[l].data(), sizeof(float) * 4 * H);
        cblas_sgemv(CblasRowMajor,
                    CblasNoTrans,
                    4 * H,
                    H,
                    1.0f,
                    m_model.lstmWih[l],
                    H,
                    m_input.data(),
                    1,
                    1.0f,
                    m_gates.data(),
                    1);
        cblas_sgemv(CblasRowMajor,
                    CblasNoTrans,
                    4 * H,
                    H,
                    1.0f,
                    m_model.lstmWhh[l],
                    H,
                    h,
                    1,
                    1.0f,
                    m_gates.data(),
                    1);
        for (int k = 0; k < H; ++k) {
            const float i = sigmoid(m_gates[k]);
            const float f = sigmoid(m_gates[H + k]);
            const float g = std::tanh(m_gates[2 * H + k]);
            const float o = sigmoid(m_gates[3 * H + k]);
            c[k] = f * c[k] + i * g;
            h[k] = o * std::tanh(c[k]);
        }
        std::memcpy(m_input.data(), h, sizeof(float) * H);
    }
    std::memcpy(s->predProj.data(), m_model.jointPredB, sizeof(float) * m_J);
    cblas_sgemv(CblasRowMajor,
                CblasNoTrans,
                m_J,
                H,
                1.0f,
                m_model.jointPredW,
                H,
                m_input.data(),
                1,
                1.0f,
                s->predProj.data(),
                1);
    s->lastToken = token;
}

const float* Decoder::projectEncoder(const float* encoder, int frames) {
    linear(encoder,
           frames,
           m_model.info.dModel,
           m_model.jointEncW,
           m_model.jointEncB,
           m_J,
           m_encProj.data());
    return m_encProj.data();
}

const float* Decoder::joint(const float* encProj, const State& s) {
    for (int k = 0; k < m_J; ++k) {
        m_z[static_cast<std::size_t>(k)] =
            std::max(0.0f, encProj[k] + s.predProj[static_cast<std::size_t>(k)]);
    }
    std::memcpy(m_logits.data(), m_model.jointOutB, sizeof(float) * m_outputs);
    cblas_sgemv(CblasRowMajor,
                CblasNoTrans,
                m_outputs,
                m_J,
                1.0f,
                m_model.jointOutW,
                m_J,
                m_z.data(),
                1,
                1.0f,
                m_logits.data(),
                1);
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
    int cacheStart = 0, cacheCount = 0;
    auto jointAt = [&](int frame) -> const float* {
        if (frame < cacheStart || frame >= cacheStart + cacheCount) {
            cacheStart = frame;
            cacheCount = std::min(kLookahead, end - frame);
            for (int r = 0; r < cacheCount; ++r) {
                const float* e =
                    m_encProj.data() + static_cast<std::size_t>(frame + r - begin) * m_J;
                float* z = m_zBatch.data() + static_cast<std::size_t>(r) * m_J;
                for (int k = 0; k < m_J; ++k) {
                    z[k] = std::max(0.0f, e[k] + s->predProj[static_cast<std::size_t>(k)]);
                }
            }
            linear(m_zBatch.data(),
                   cacheCount,
                   m_J,
                   m_model.jointOutW,
                   m_model.jointOutB,
                   m_outputs,
                   m_logitBatch.data());
        }
        return m_logitBatch.data() + static_cast<std::size_t>(frame - cacheStart) * m_outputs;
    };
    auto emit = [&](int token, int frame, int duration) {
        tokens->push_back({token, frameBase + frame, duration});
        predict(token, s);
        cacheCount = 0;
    };
    t = greedyTdt(rules, t, end, jointAt, emit, [&] { return aborted(abort); });
    if (aborted(abort)) {
        return false;
    }
    s->frameCarry = std::max(0, t - end);
    return true;
}

} // namespace parakeet::detail
