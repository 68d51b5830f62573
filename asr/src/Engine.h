#pragma once

// The compute stages. Every buffer is sized in the constructor for at most `maxSamples` of audio;
// the per-chunk calls allocate nothing. Each stage runs on a ThreadPool: GEMMs are split by output
// columns into single-threaded products on the packed weights (Gemm.h), row- and channel-wise work
// by rows or channels. Without a pool a stage makes its own single-thread pool.

#include "ModelImpl.h"
#include "ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace parakeet::detail {

// Log-mel features, NeMo's FilterbankFeatures in eval mode: pre-emphasis, centred zero-padded
// STFT with a symmetric Hann window, power spectrum, Slaney mel, log(x + 2^-24), per-feature
// normalisation over the valid frames (std with N-1, epsilon added to the std).
class Frontend {
public:
    Frontend(const Model::Impl& model, std::size_t maxSamples, ThreadPool* pool = nullptr);
    // Writes frames() x melBins features, time-major. Returns the number of valid frames
    // (samples / hop); NeMo's extra trailing STFT frame is padding and is not produced.
    int compute(const float* samples, std::size_t count);
    const float* features() const { return m_features.data(); }
    // Intermediate results of the last compute(), time-major: for tests.
    const std::vector<float>& power() const { return m_power; }
    const std::vector<float>& logMel() const { return m_logMel; }
    const std::vector<double>& mean() const { return m_mean; }
    const std::vector<double>& stdev() const { return m_std; }

private:
    // The power spectrum of one windowed frame of nFft samples into nFft / 2 + 1 bins; `scratch`
    // holds nFft doubles.
    void powerSpectrum(const double* frame, double* scratch, float* power) const;

    const Model::Impl& m_model;
    std::unique_ptr<ThreadPool> m_ownPool;
    ThreadPool* m_pool;
    std::size_t m_maxFrames;
    int m_bins;
    std::vector<double> m_window;                           // nFft, window centred
    std::vector<double> m_splitTwiddle;                     // exp(-2 pi i k / nFft), k < nFft / 2
    std::vector<double> m_stageTwiddleRe, m_stageTwiddleIm; // per stage of the nFft / 2 transform
    std::vector<int> m_bitrev;                              // of nFft / 2
    std::vector<double> m_frame; // per thread: the windowed frame, then the transform's scratch
    std::vector<float> m_emph;
    std::vector<float> m_power;  // [frames, bins]
    std::vector<float> m_logMel; // [frames, mels]
    std::vector<float> m_features;
    std::vector<double> m_mean, m_std;
};

// dw_striding subsampling and the Conformer layers.
class Encoder {
public:
    Encoder(const Model::Impl& model, int maxFeatureFrames, ThreadPool* pool = nullptr);
    static int subsampledLength(int frames);
    // features: [frames, melBins]. Returns the number of encoder frames, or -1 when `abort` or
    // `interrupt` was raised (checked before every layer). Output in output(): [frames, d_model].
    int compute(const float* features,
                int frames,
                const std::atomic<bool>* abort,
                const std::atomic<bool>* interrupt = nullptr);
    const float* output() const { return m_x.data(); }

    // Taps for tests: called with (stage name, data, rows, cols).
    using Tap = void (*)(void* user, const char* stage, const float* data, int rows, int cols);
    void setTap(Tap tap, void* user) {
        m_tap = tap;
        m_tapUser = user;
    }

private:
    enum class Activation { None, Silu };
    void subsample(const float* features, int frames, int* outFrames);
    void layer(int index, int T);
    void attention(int index, int T);
    void convModule(const LayerWeights& w, int T);
    void feedForward(const LayerWeights::Linear& a, const LayerWeights::Linear& b, int T);
    // out[C][N] = ReLU(W[C][C] * in[C][N] + b), split by output channels.
    void pointwiseRelu(const float* in, int C, int N, const float* w, const float* b, float* out);
    // Binds x[rows, k] to `in` and reduces it for the products, split by rows over the pool (in
    // fp32 nothing is reduced).
    void prepare(PreparedRows& in, const float* x, int rows, int k);
    // y[rows, out] = act(x[rows, in] * W^T + b), split by output columns over the pool.
    void linear(const float* x,
                int rows,
                const LayerWeights::Linear& w,
                int out,
                float* y,
                Activation act = Activation::None);
    // The same on the input m_in already holds (bound and reduced).
    void linearOnPrepared(const LayerWeights::Linear& w,
                          int out,
                          float* y,
                          Activation act = Activation::None);
    // One head of attention on the bf16 or the fp32 kernel, on the calling thread (`part` picks
    // its buffers).
    void headBf16(int index, int h, int T, int part, float scale);
    void headFp32(int index, int h, int T, int part, float scale);
    // x += scale * m_tmp (when scale != 0), then out = LayerNorm(x); rows split over the pool.
    // Into m_ln, the rows are also bound to m_in and reduced for the next products.
    void residualNorm(float scale, const LayerWeights::Norm& n, float* out, int T);
    void tap(const char* stage, const float* data, int rows, int cols) {
        if (m_tap) {
            m_tap(m_tapUser, stage, data, rows, cols);
        }
    }

    const Model::Impl& m_model;
    std::unique_ptr<ThreadPool> m_ownPool;
    ThreadPool* m_pool;
    int m_maxT;
    int m_d, m_heads, m_dk, m_ff, m_kernel;
    // Output columns (channels) a thread takes at a time from a product through the element-wise
    // steps after it, which then read the product's output while it is still in cache.
    static constexpr int kColumnBlock = 64;
    // subsampling
    std::vector<float> m_featSplit; // feature rows split into even and odd columns, then zeros
    std::vector<float> m_s0;        // one channel's conv.0 output per thread
    std::vector<float> m_s1, m_s2, m_flat;
    std::vector<float> m_split; // a depthwise conv's input plane, split, per thread
    std::size_t m_splitSize = 0;
    // layers
    std::vector<float> m_x, m_ln, m_hidden, m_q, m_k, m_v, m_qu, m_qv, m_pe, m_ctx, m_tmp;
    // convolution module, per thread: one block's pointwise conv 1 output [T, 2 * kColumnBlock]
    // (values, then gates) and its GLU [T, kColumnBlock]
    std::vector<float> m_convHidden, m_convGlu;
    // linear_pos of the relative positions, per layer: row r holds position m_maxT - 1 - r, so
    // the 2T - 1 rows a window of T frames needs start at row m_maxT - T. A position's row does
    // not depend on the window, so rows computed once serve every later window up to
    // m_posCachedT frames. Pages are touched only as rows are written. With attention on the
    // bf16 or fp32 kernel the cache is m_posPanels, and the rows are computed for one layer at a
    // time into m_posRows (laid out as one layer of m_posCache) and packed from there.
    std::unique_ptr<float[]> m_posCache;
    std::vector<float> m_posRows;
    int m_posCachedT = 0;
    // Per thread; each thread's m_bd starts after kBdLead floats, which the position-score band
    // may address before its first column.
    std::vector<float> m_scores, m_bd;
    static constexpr std::size_t kBdLead = 16;
    // The inputs of the large products, reduced once (bf16, int8) and read by every thread:
    // m_in for the T rows of a layer's products, m_posIn for the 2T - 1 positions.
    PreparedRows m_in, m_posIn;
    // Attention's activation products (scores, position scores, context): OpenBLAS in fp32;
    // the bf16 kernel in bf16; the fp32 AVX-512 kernel in int8. Per thread: in bf16, a head's
    // qu and qv rows [T, dkPad] and probabilities [T, TPad], its k [T, dk] and v^T [dk, T] in
    // panels; in fp32, its k in panels (v is read in place). Per layer and head: the position
    // rows in panels (columns as m_posCache's rows), packed when the rows are computed.
    struct FreeAligned {
        void operator()(void* p) const { std::free(p); }
    };
    enum class AttentionKernel { Blas, Bf16, Fp32 };
    AttentionKernel m_attentionKernel = AttentionKernel::Blas;
    int m_dkPad = 0;
    std::size_t m_attRowsPerThread = 0, m_kPanelBytes = 0, m_vPanelBytes = 0, m_posPanelBytes = 0;
    std::vector<std::uint16_t> m_attRows;
    std::unique_ptr<std::uint8_t, FreeAligned> m_attPanels, m_posPanels;
    // One thread's share of m_attPanels: its k panels, then (bf16) its v panels, 64-byte aligned.
    std::size_t attentionPanelBytes() const {
        return (m_kPanelBytes + m_vPanelBytes + 63) / 64 * 64;
    }
    std::uint8_t* positionPanels(int layer, int head) const {
        return m_posPanels.get() +
               (static_cast<std::size_t>(layer) * m_heads + head) * m_posPanelBytes;
    }
    Tap m_tap = nullptr;
    void* m_tapUser = nullptr;
};

// Greedy TDT search as NeMo's label-looping greedy_batch does it. `joint(t)` returns the raw joint
// outputs (tokens, blank, duration logits) for frame t and the current prediction; `emit(token, t,
// duration)` records a token and advances the prediction network; `stop()` is polled every step.
// Returns the frame where the search stopped (>= end unless stopped).
struct TdtRules {
    int blank = 0; // id of the blank; token logits are [0, blank]
    const int* durations = nullptr;
    int durationCount = 0;
    int maxSymbolsPerFrame = 10;
};

// The index of the largest of x[0, n) (n >= 1), the lowest one on ties; the values are finite.
int firstArgmax(const float* x, int n);
// y[r, o0:o1] += bias[o0:o1] (when given), then SiLU (when asked), for rows [0, rows) of stride
// ld: the encoder's pass after a product whose kernel does not fuse it.
void biasSilu(float* y, int rows, int ld, int o0, int o1, const float* bias, bool silu);

template <typename Joint, typename Emit, typename Stop>
int greedyTdt(const TdtRules& rules, int t, int end, Joint&& joint, Emit&& emit, Stop&& stop) {
    int countedFrame = -1, emittedOnFrame = 0;
    while (t < end) {
        if (stop()) {
            return t;
        }
        if (t != countedFrame) {
            countedFrame = t;
            emittedOnFrame = 0;
        }
        const float* logits = joint(t);
        const int token = firstArgmax(logits, rules.blank + 1);
        int di = 0;
        for (int k = 1; k < rules.durationCount; ++k) {
            if (logits[rules.blank + 1 + k] > logits[rules.blank + 1 + di]) {
                di = k;
            }
        }
        const int duration = rules.durations[di];
        if (token == rules.blank) {
            t += duration > 0 ? duration : 1; // a blank always moves on
            continue;
        }
        emit(token, t, duration);
        ++emittedOnFrame;
        t += duration;
        if (duration == 0 && emittedOnFrame >= rules.maxSymbolsPerFrame) {
            t += 1;
        }
    }
    return t;
}

// Prediction network + joint + greedy TDT search.
class Decoder {
public:
    struct State {
        std::vector<float> h, c;     // [layers, H]
        std::vector<float> predProj; // joint.pred(g) for the last emitted label
        int lastToken = -1;          // -1: start of utterance (blank/SOS)
        int frameCarry = 0;          // frames to skip at the start of the next chunk
    };

    Decoder(const Model::Impl& model, int maxFrames, ThreadPool* pool = nullptr);
    // Zero state, then the start symbol through the prediction network.
    void reset(State* state);
    // Decodes frames [begin, end) of `encoder` ([frames, d_model]); appends tokens with absolute
    // frame = frameBase + index. Returns false when `abort` was raised.
    bool decode(const float* encoder,
                int frames,
                int begin,
                int end,
                int frameBase,
                State* state,
                std::vector<Token>* tokens,
                const std::atomic<bool>* abort);
    // One prediction-network step: consumes `token` (blank = start symbol) into `state`.
    void predict(int token, State* state);
    // Joint logits for encoder frame row `encProj` and the state's prediction. For tests.
    const float* joint(const float* encProj, const State& state);
    // joint.enc for `frames` encoder rows into the internal buffer; returns it.
    const float* projectEncoder(const float* encoder, int frames);

    // The TDT rule applied to raw joint logits: the chosen token and duration index.
    static void
    pick(const float* logits, int vocabWithBlank, int durations, int* token, int* durationIndex);

private:
    // logits[rows, outputs] = z[rows, J] * jointOut^T + b, split over the pool.
    void jointOut(const float* z, int rows, float* logits);

    const Model::Impl& m_model;
    std::unique_ptr<ThreadPool> m_ownPool;
    ThreadPool* m_pool;
    int m_H, m_J, m_outputs, m_blank;
    std::vector<float> m_encProj; // [maxFrames, J]
    std::vector<float> m_gates, m_input, m_hPrev, m_z, m_logits;
    // The prediction network's inputs, reduced once per step for all its products.
    PreparedRows m_inputRows, m_hPrevRows;
    // Joint outputs for up to kLookahead frames computed with one pass over the output weights;
    // valid until the prediction network advances.
    static constexpr int kLookahead = 4;
    std::vector<float> m_zBatch, m_logitBatch;
};

} // namespace parakeet::detail
