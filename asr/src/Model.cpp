/*
 * Reads a model file's metadata and tensor table into Model::Impl, packs its weight matrices for
 * the chosen precision, and turns token ids back into text. Model::load runs the steps in a fixed
 * order: map the file, settle the precision, optionally check the file's version and weight kind,
 * resolve() every tensor against shapes derived from a few probe tensors, then pack() every large
 * matrix on several threads. Resolver records only the first failure while resolution carries on,
 * so one message reports it. resolve() also collects the punctuation code points that detokenize
 * later attaches to the preceding word.
 */
#include "ModelImpl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <malloc.h>
#include <sstream>
#include <thread>

namespace parakeet {

namespace {

using detail::DType;
using detail::TensorEntry;

// Formats a shape for error messages: {1, 80, 257} becomes "[1,80,257]", and an empty shape gives
// "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        s += (k ? "," : "") + std::to_string(shape[k]);
    }
    return s + "]";
}

// Looks up tensors by name in the mapped file and checks their type and shape. Each lookup returns
// a pointer into the mapping, or nullptr together with a recorded failure. Because only the first
// message is kept, callers can request many tensors and test ok() once at the end.
class Resolver {
public:
    explicit Resolver(const detail::MappedModelFile& file)
        : m_file(file) {}

    // A raw lookup that checks nothing and records no failure. It is used to probe whether tensors
    // exist and to read their dimensions.
    const TensorEntry* entry(const std::string& name) const { return m_file.find(name); }

    // The tensor must exist, be float32 and have exactly `shape`.
    const float* get(const std::string& name, const std::vector<std::int64_t>& shape) {
        const TensorEntry* t = m_file.find(name);
        if (!t) {
            fail("model file lacks tensor '" + name + "'");
            return nullptr;
        }
        return check(*t, shape);
    }
    // A weight matrix: float32 rows of exactly `shape`, or bf16 panels of that shape.
    detail::WeightSource matrix(const std::string& name, const std::vector<std::int64_t>& shape) {
        // On success exactly one of rows or bf16Panels is set; on failure neither is. Panels are
        // accepted on their shape alone.
        const TensorEntry* t = m_file.find(name);
        if (!t) {
            fail("model file lacks tensor '" + name + "'");
            return {};
        }
        // Anything not in panel layout goes through check(), which insists on float32 row-major.
        if (t->layout != detail::Layout::Bf16Panels) {
            return {check(*t, shape), nullptr};
        }
        if (t->shape != shape) {
            fail("tensor '" + t->name + "' has shape " + shapeText(t->shape) + ", expected " +
                 shapeText(shape));
            return {};
        }
        return {nullptr, static_cast<const std::uint8_t*>(t->data)};
    }
    // A bias that may be absent.
    const float* optional(const std::string& name, const std::vector<std::int64_t>& shape) {
        const TensorEntry* t = m_file.find(name);
        // An absent bias is no error; a present one of the wrong type or shape is.
        return t ? check(*t, shape) : nullptr;
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // Later failures are ignored, so the reported message is the first problem found.
    void fail(const std::string& message) {
        if (m_error.empty()) {
            m_error = message;
        }
    }

private:
    const float* check(const TensorEntry& t, const std::vector<std::int64_t>& shape) {
        // A row-major tensor of another dtype, or any non-row-major layout, fails here. The
        // message appends " panels" when the layout is not row-major.
        if (t.dtype != DType::F32 || t.layout != detail::Layout::RowMajor) {
            fail("tensor '" + t.name + "' is " + detail::dtypeName(t.dtype) +
                 (t.layout == detail::Layout::RowMajor ? "" : " panels") + ", expected float32");
            return nullptr;
        }
        if (t.shape != shape) {
            fail("tensor '" + t.name + "' has shape " + shapeText(t.shape) + ", expected " +
                 shapeText(shape));
            return nullptr;
        }
        return static_cast<const float*>(t.data);
    }

    const detail::MappedModelFile& m_file;
    std::string m_error;
};

// The size of dimension k of t, or -1 when the tensor is missing or has too few dimensions.
// resolve()'s positivity checks therefore also catch missing probe tensors.
std::int64_t dim(const TensorEntry* t, std::size_t k) {
    return t && t->shape.size() > k ? t->shape[k] : -1;
}

// Decodes one UTF-8 code point; advances `pos`.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& pos) {
    // The lead byte sets how many continuation bytes follow, and its low bits start the value. For
    // example, C3 A9 gives extra 1 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9. The loop stops at
    // the end of the string, so a truncated sequence yields the bits read so far, and pos always
    // advances by at least one.
    unsigned char c = static_cast<unsigned char>(s[pos]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    std::uint32_t cp = extra == 0   ? c
                       : extra == 1 ? (c & 0x1F)
                       : extra == 2 ? (c & 0x0F)
                                    : (c & 0x07);
    ++pos;
    for (int k = 0; k < extra && pos < s.size(); ++k, ++pos) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
    }
    return cp;
}

// Unicode general category P* (punctuation), for the scripts a European speech model meets.
bool isPunctuation(std::uint32_t cp) {
    // ASCII is handled by ranges, with the symbol characters inside those ranges excluded.
    if (cp < 0x80) {
        return (cp >= 0x21 && cp <= 0x2F && cp != 0x24 && cp != 0x2B) ||
               (cp >= 0x3A && cp <= 0x40 && cp != 0x3C && cp != 0x3D && cp != 0x3E) ||
               (cp >= 0x5B && cp <= 0x60 && cp != 0x5E && cp != 0x60) || cp == 0x7B || cp == 0x7D;
    }
    switch (cp) {
    case 0xA1:
    case 0xA7:
    case 0xAB:
    case 0xB6:
    case 0xB7:
    case 0xBB:
    case 0xBF:
    case 0x37E:
    case 0x387:
        return true;
    default:
        break;
    }
    return (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2030 && cp <= 0x2043) ||
           (cp >= 0x2045 && cp <= 0x2051) || (cp >= 0x2053 && cp <= 0x205E) ||
           (cp >= 0x3001 && cp <= 0x3003) || (cp >= 0x3008 && cp <= 0x3011) ||
           (cp >= 0xFF01 && cp <= 0xFF0F && cp != 0xFF04 && cp != 0xFF0B) ||
           (cp >= 0x55A && cp <= 0x55F) || cp == 0x589;
}

// glibc serves blocks below its dynamic mmap threshold (which the free of a large block raises)
// from its arenas and keeps their pages when they are freed: hand those pages back.
void returnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace

// Reads metadata first, then derives every dimension from a few probe tensors, then fetches each
// tensor against shapes built from those dimensions. A Format error means the file is not this
// model or its STFT settings are unusable; a Mismatch error means tensors or metadata are missing
// or inconsistent.
Status Model::Impl::resolve() {
    Resolver r(file);
    // A missing key takes the fallback. A present value that is not a number parses as 0 under
    // atoi, which the STFT check below rejects for n_fft, hop_length and sample_rate.
    auto metaInt = [&](const char* key, int fallback) {
        const std::string* v = file.meta(key);
        return v ? std::atoi(v->c_str()) : fallback;
    };
    if (const std::string* f = file.meta("format"); !f || *f != "parakeet-tdt") {
        return Status::error(ErrorCode::Format, "model file does not hold a Parakeet TDT model");
    }
    nFft = metaInt("n_fft", 512);
    hop = metaInt("hop_length", 160);
    winLength = metaInt("win_length", 400);
    info.sampleRate = metaInt("sample_rate", 16000);
    if (const std::string* v = file.meta("preemph")) {
        preemph = std::strtof(v->c_str(), nullptr);
    }
    if (const std::string* v = file.meta("log_zero_guard_value")) {
        logGuard = std::strtof(v->c_str(), nullptr);
    }
    if (const std::string* v = file.meta("xscaling")) {
        xscaling = *v == "true" || *v == "True";
    }
    // n_fft must be a power of two: 512 & 511 is 0, while 400 & 399 is not. The window must also
    // fit in one FFT frame.
    if (nFft <= 0 || (nFft & (nFft - 1)) != 0 || winLength > nFft || hop <= 0 ||
        info.sampleRate <= 0) {
        return Status::error(ErrorCode::Format, "model file has unsupported STFT settings");
    }
    info.maxSymbolsPerFrame = metaInt("max_symbols", 10);
    // A comma-separated list of integers; an empty item parses as 0.
    if (const std::string* v = file.meta("durations")) {
        std::stringstream ss(*v);
        std::string item;
        while (std::getline(ss, item, ',')) {
            info.durations.push_back(std::atoi(item.c_str()));
        }
    }
    if (const std::string* v = file.meta("vocabulary")) {
        std::stringstream ss(*v);
        std::string item;
        // One vocabulary piece per line, and a piece's index in vocab is the token id that
        // detokenize reads. Empty lines between pieces count as pieces.
        while (std::getline(ss, item, '\n')) {
            vocab.push_back(item);
        }
    }
    if (info.durations.empty() || vocab.empty()) {
        return Status::error(ErrorCode::Mismatch, "model file lacks durations or vocabulary");
    }
    info.vocabSize = static_cast<int>(vocab.size());

    // Dimensions, read from the tensors and then checked against every other tensor.
    const std::int64_t bins = nFft / 2 + 1;
    // Each dimension comes from one tensor's shape, and a missing probe tensor yields -1, which
    // the check below rejects. Layers are counted by probing norm_out names from index 0 until one
    // is missing, so layer numbering must be contiguous.
    const TensorEntry* fb = r.entry("preprocessor.featurizer.fb");
    info.melBins = static_cast<int>(dim(fb, 1));
    const TensorEntry* c0 = r.entry("encoder.pre_encode.conv.0.weight");
    info.subsamplingChannels = static_cast<int>(dim(c0, 0));
    const TensorEntry* out = r.entry("encoder.pre_encode.out.weight");
    info.dModel = static_cast<int>(dim(out, 0));
    const TensorEntry* pbu = r.entry("encoder.layers.0.self_attn.pos_bias_u");
    info.heads = static_cast<int>(dim(pbu, 0));
    info.ffDim = static_cast<int>(dim(r.entry("encoder.layers.0.feed_forward1.linear1.weight"), 0));
    info.convKernel =
        static_cast<int>(dim(r.entry("encoder.layers.0.conv.depthwise_conv.weight"), 2));
    const TensorEntry* emb = r.entry("decoder.prediction.embed.weight");
    info.predHidden = static_cast<int>(dim(emb, 1));
    info.jointHidden = static_cast<int>(dim(r.entry("joint.pred.weight"), 0));
    while (r.entry("encoder.layers." + std::to_string(info.layers) + ".norm_out.weight")) {
        ++info.layers;
    }
    // Besides positive sizes, the head size d / H must be whole and the convolution kernel odd.
    if (info.melBins <= 0 || info.subsamplingChannels <= 0 || info.dModel <= 0 || info.heads <= 0 ||
        info.ffDim <= 0 || info.convKernel <= 0 || info.predHidden <= 0 || info.jointHidden <= 0 ||
        info.layers == 0 || info.dModel % info.heads != 0 || info.convKernel % 2 == 0) {
        return Status::error(ErrorCode::Mismatch,
                             "model file lacks the tensors of a FastConformer TDT model "
                             "(preprocessor, pre_encode, encoder layers, prediction net, joint)");
    }
    // dk is the size of one head; C, K, P and J name the channel, kernel, prediction and joint
    // sizes used in the shapes below.
    const std::int64_t C = info.subsamplingChannels, d = info.dModel, H = info.heads, dk = d / H;
    const std::int64_t ff = info.ffDim, K = info.convKernel, P = info.predHidden,
                       J = info.jointHidden;
    const std::int64_t V = info.vocabSize, D = static_cast<std::int64_t>(info.durations.size());

    window = r.get("preprocessor.featurizer.window", {winLength});
    melFb = r.get("preprocessor.featurizer.fb", {1, info.melBins, bins});
    // The frequency axis after three stride-2 steps, each mapping f to (f - 1) / 2 + 1. For
    // example, 80 mel bins become 40, then 20, then 10, and pre_encode's output matrix then reads
    // C * 10 inputs.
    int f = info.melBins;
    for (int k = 0; k < 3; ++k) {
        f = (f - 1) / 2 + 1;
    }
    freqAfterSubsampling = f;
    const std::string pe = "encoder.pre_encode.";
    conv0w = r.get(pe + "conv.0.weight", {C, 1, 3, 3});
    conv0b = r.get(pe + "conv.0.bias", {C});
    dw1w = r.get(pe + "conv.2.weight", {C, 1, 3, 3});
    dw1b = r.get(pe + "conv.2.bias", {C});
    pw1w = r.get(pe + "conv.3.weight", {C, C, 1, 1});
    pw1b = r.get(pe + "conv.3.bias", {C});
    dw2w = r.get(pe + "conv.5.weight", {C, 1, 3, 3});
    dw2b = r.get(pe + "conv.5.bias", {C});
    pw2w = r.get(pe + "conv.6.weight", {C, C, 1, 1});
    pw2b = r.get(pe + "conv.6.bias", {C});
    preOut.w = r.matrix(pe + "out.weight", {d, C * f});
    preOut.b = r.get(pe + "out.bias", {d});

    // All of a layer's tensors are fetched before any is used. On the first failure the loop
    // stops, so the derived tables below are never built from null pointers.
    layers.resize(static_cast<std::size_t>(info.layers));
    for (int l = 0; l < info.layers; ++l) {
        LayerWeights& L = layers[static_cast<std::size_t>(l)];
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        auto norm = [&](const std::string& n) {
            return LayerWeights::Norm{r.get(p + n + ".weight", {d}), r.get(p + n + ".bias", {d})};
        };
        auto linear = [&](const std::string& n, std::int64_t o, std::int64_t i) {
            return LayerWeights::Linear{
                r.matrix(p + n + ".weight", {o, i}), r.optional(p + n + ".bias", {o}), {}};
        };
        auto conv1x1 = [&](const std::string& n, std::int64_t o, std::int64_t i) {
            return LayerWeights::Linear{
                r.matrix(p + n + ".weight", {o, i, 1}), r.optional(p + n + ".bias", {o}), {}};
        };
        L.normFf1 = norm("norm_feed_forward1");
        L.ff1a = linear("feed_forward1.linear1", ff, d);
        L.ff1b = linear("feed_forward1.linear2", d, ff);
        L.normAtt = norm("norm_self_att");
        L.q = linear("self_attn.linear_q", d, d);
        L.k = linear("self_attn.linear_k", d, d);
        L.v = linear("self_attn.linear_v", d, d);
        L.out = linear("self_attn.linear_out", d, d);
        L.pos = linear("self_attn.linear_pos", d, d);
        L.posBiasU = r.get(p + "self_attn.pos_bias_u", {H, dk});
        L.posBiasV = r.get(p + "self_attn.pos_bias_v", {H, dk});
        L.normConv = norm("norm_conv");
        L.pw1 = conv1x1("conv.pointwise_conv1", 2 * d, d);
        L.dwWeight = r.get(p + "conv.depthwise_conv.weight", {d, 1, K});
        const float* dwBias = r.optional(p + "conv.depthwise_conv.bias", {d});
        const float* bnW = r.get(p + "conv.batch_norm.weight", {d});
        const float* bnB = r.get(p + "conv.batch_norm.bias", {d});
        const float* bnMean = r.get(p + "conv.batch_norm.running_mean", {d});
        const float* bnVar = r.get(p + "conv.batch_norm.running_var", {d});
        L.pw2 = conv1x1("conv.pointwise_conv2", d, d);
        L.normFf2 = norm("norm_feed_forward2");
        L.ff2a = linear("feed_forward2.linear1", ff, d);
        L.ff2b = linear("feed_forward2.linear2", d, ff);
        L.normOut = norm("norm_out");
        if (!r.ok()) {
            break;
        }
        // The depthwise weight [d, 1, K] is transposed to [K, d], so the d channel weights of each
        // tap k are contiguous.
        L.dwTransposed.resize(static_cast<std::size_t>(K * d));
        for (std::int64_t c = 0; c < d; ++c) {
            for (std::int64_t k = 0; k < K; ++k) {
                L.dwTransposed[k * d + c] = L.dwWeight[c * K + k];
            }
        }
        L.bnScale.resize(static_cast<std::size_t>(d));
        L.bnShift.resize(static_cast<std::size_t>(d));
        // Inference batch norm and the optional depthwise bias fold into one scale and shift per
        // channel. (conv + bias - mean) * scale + beta equals conv * scale + (beta - mean * scale
        // + bias * scale), where scale = gamma / sqrt(var + 1e-5).
        for (std::int64_t c = 0; c < d; ++c) {
            const float scale = bnW[c] / std::sqrt(bnVar[c] + 1e-5f);
            L.bnScale[c] = scale;
            L.bnShift[c] = bnB[c] - bnMean[c] * scale + (dwBias ? dwBias[c] * scale : 0.0f);
        }
    }

    // The embedding has one row more than the vocabulary.
    embed = r.get("decoder.prediction.embed.weight", {V + 1, P});
    // LSTM layers are counted by probing weight_ih names from l0 until one is missing. Each layer
    // found must have all four of its tensors, or the loop stops with the failure recorded.
    for (int l = 0; r.entry("decoder.prediction.dec_rnn.lstm.weight_ih_l" + std::to_string(l));
         ++l) {
        const std::string s = "_l" + std::to_string(l);
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const detail::WeightSource wih = r.matrix(p + "weight_ih" + s, {4 * P, P});
        const detail::WeightSource whh = r.matrix(p + "weight_hh" + s, {4 * P, P});
        const float* bih = r.get(p + "bias_ih" + s, {4 * P});
        const float* bhh = r.get(p + "bias_hh" + s, {4 * P});
        if (!r.ok()) {
            break;
        }
        // The sources are kept beside empty PackedMatrix slots that pack() fills later. The two
        // bias vectors are summed once here, so a single bias is added per gate.
        lstmWihSource.push_back(wih);
        lstmWhhSource.push_back(whh);
        lstmWih.emplace_back();
        lstmWhh.emplace_back();
        std::vector<float> b(static_cast<std::size_t>(4 * P));
        for (std::int64_t k = 0; k < 4 * P; ++k) {
            b[k] = bih[k] + bhh[k];
        }
        lstmBias.push_back(std::move(b));
    }
    if (lstmWih.empty()) {
        r.fail("model file lacks tensor 'decoder.prediction.dec_rnn.lstm.weight_ih_l0'");
    }
    jointPred.w = r.matrix("joint.pred.weight", {J, P});
    jointPred.b = r.get("joint.pred.bias", {J});
    jointEnc.w = r.matrix("joint.enc.weight", {J, d});
    jointEnc.b = r.get("joint.enc.bias", {J});
    // joint_net is [ReLU, Dropout, Linear] (index 2), or [ReLU, Linear] without dropout.
    const std::string jn =
        r.entry("joint.joint_net.2.weight") ? "joint.joint_net.2." : "joint.joint_net.1.";
    // The output has V + 1 + D rows: the V vocabulary entries, one more, and one per duration.
    jointOut.w = r.matrix(jn + "weight", {V + 1 + D, J});
    jointOut.b = r.get(jn + "bias", {V + 1 + D});
    if (!r.ok()) {
        return Status::error(ErrorCode::Mismatch, r.error());
    }
    // Counts the elements of every float32 and bf16 tensor in the file, not only those resolved
    // above.
    std::size_t params = 0;
    for (const auto& t : file.tensors()) {
        if (t.dtype == DType::F32 || t.dtype == DType::BF16) {
            params += static_cast<std::size_t>(t.numel());
        }
    }
    info.parameterCount = params;
    info.fileBytes = file.size();
    info.formatVersion = static_cast<int>(file.version());

    // Punctuation that NeMo attaches to the previous word: P* characters of pieces that are not
    // word starts and not special tokens.
    for (const std::string& piece : vocab) {
        // Skipped pieces are those that start with the word marker or "##", and those of at least
        // two bytes wrapped in <> or []. Every other piece adds each of its punctuation code
        // points once; the list is deduplicated by a linear search.
        if (piece.rfind("\xE2\x96\x81", 0) == 0 || piece.rfind("##", 0) == 0 ||
            (piece.size() >= 2 && ((piece.front() == '<' && piece.back() == '>') ||
                                   (piece.front() == '[' && piece.back() == ']')))) {
            continue;
        }
        for (std::size_t pos = 0; pos < piece.size();) {
            std::uint32_t cp = nextCodePoint(piece, pos);
            if (isPunctuation(cp) &&
                std::find(punctuation.begin(), punctuation.end(), cp) == punctuation.end()) {
                punctuation.push_back(cp);
            }
        }
    }
    return {};
}

// Builds one job per large matrix, then this thread and up to threads - 1 helpers draw jobs from a
// shared atomic counter until none is left. Each matrix is converted exactly once, and each
// PackedMatrix slot is written by one thread only. It reads the sources and dimensions that a
// successful resolve() left.
void Model::Impl::pack(Precision p, int threads) {
    precision = p;
    // Every large matrix with its shape and where its values are.
    struct Job {
        detail::PackedMatrix* matrix = nullptr;
        detail::WeightSource source;
        int n = 0, k = 0;
    };
    std::vector<Job> jobs;
    const auto add = [&](LayerWeights::Linear& l, int n, int k) {
        jobs.push_back({&l.m, l.w, n, k});
    };
    // Here H is the prediction network's hidden size (info.predHidden), not the head count.
    const int d = info.dModel, ff = info.ffDim, J = info.jointHidden, H = info.predHidden;
    add(preOut, d, info.subsamplingChannels * freqAfterSubsampling);
    for (LayerWeights& L : layers) {
        add(L.ff1a, ff, d);
        add(L.ff1b, d, ff);
        add(L.q, d, d);
        add(L.k, d, d);
        add(L.v, d, d);
        add(L.out, d, d);
        add(L.pos, d, d);
        add(L.pw1, 2 * d, d);
        add(L.pw2, d, d);
        add(L.ff2a, ff, d);
        add(L.ff2b, d, ff);
    }
    for (std::size_t l = 0; l < lstmWih.size(); ++l) {
        // Input and hidden LSTM weights are both [4H, H].
        jobs.push_back({&lstmWih[l], lstmWihSource[l], 4 * H, H});
        jobs.push_back({&lstmWhh[l], lstmWhhSource[l], 4 * H, H});
    }
    add(jointPred, J, H);
    add(jointEnc, J, d);
    add(jointOut, info.vocabSize + 1 + static_cast<int>(info.durations.size()), J);

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // next++ hands out each index once; a thread stops when the index it draws is past the
        // end.
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            Job& job = jobs[i];
            *job.matrix = detail::PackedMatrix(job.source, job.n, job.k, p);
            // A converted copy serves from now on: the kernel may drop the mapped pages.
            if (job.source.rows && p != Precision::Fp32) {
                // Pages are released only when the new PackedMatrix holds its own copy. fp32 rows
                // stay mapped for fp32, and bf16 panels stay mapped for bf16, because those
                // precisions read them in place. The released size is n * k four-byte floats, or
                // the panel size for n by k.
                file.release(job.source.rows, static_cast<std::size_t>(job.n) * job.k * 4);
            } else if (job.source.bf16Panels && p != Precision::Bf16) {
                file.release(job.source.bf16Panels, detail::bf16PanelBytes(job.n, job.k));
            }
        }
    };
    std::vector<std::thread> helpers;
    // With 8 threads and 200 jobs, 7 helpers start and the calling thread works as the eighth;
    // with one thread, no helper starts.
    for (int t = 1; t < std::min<int>(threads, static_cast<int>(jobs.size())); ++t) {
        helpers.emplace_back(work);
    }
    work();
    for (auto& t : helpers) {
        t.join();
    }
    if (p == Precision::Int8) {
        returnFreedMemory(); // the widened values of bf16 panels, quantised now
    }
    // Totals are recomputed from scratch. The weights are reported as Bf16 as soon as any matrix
    // came from bf16 panels.
    info.precision = p;
    info.packedBytes = 0;
    info.weights = Weights::Fp32;
    for (const Job& job : jobs) {
        info.packedBytes += job.matrix->packedBytes();
        if (job.source.bf16Panels) {
            info.weights = Weights::Bf16;
        }
    }
}

Model::Model(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
// The impl is reset first so that its heap blocks are already freed when memory is returned.
Model::~Model() {
    m_impl.reset();
    // The packed and widened weights came from the heap and would stay resident after the
    // release.
    returnFreedMemory();
}

std::unique_ptr<Model>
Model::load(const std::string& path, const LoadOptions& options, Status* status) {
    // The status pointer is optional. Without it, errors go to a local Status and only the null
    // return signals failure.
    Status local;
    Status& st = status ? *status : local;
    if (path.empty()) {
        st = Status::error(ErrorCode::InvalidArgument, "no model file given");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    st = impl->file.open(path);
    // The progress callback can cancel by returning false; the half-way report comes once the file
    // is mapped.
    if (st.ok() && options.progress && !options.progress(0.5f)) {
        st = Status::error(ErrorCode::Cancelled, "model load cancelled");
    }
    Precision precision = options.precision;
    // Only an Auto request consults the environment. PARAKEET_PRECISION may name a precision or
    // "auto", and "auto" maps back to bestPrecision(); an explicit option ignores the variable.
    if (st.ok() && precision == Precision::Auto) {
        precision = detail::bestPrecision();
        if (const char* env = std::getenv("PARAKEET_PRECISION"); env && *env) {
            if (!parsePrecision(env, &precision)) {
                st = Status::error(ErrorCode::InvalidArgument,
                                   std::string("PARAKEET_PRECISION is '") + env +
                                       "', expected fp32, bf16, int8 or auto");
            } else if (precision == Precision::Auto) {
                precision = detail::bestPrecision();
            }
        }
    }
    if (st.ok() && !precisionSupported(precision)) {
        st = Status::error(ErrorCode::InvalidArgument,
                           std::string("this CPU cannot run ") + precisionName(precision) +
                               " weights (it has " + cpuFeatureSummary() + ")");
    }
    if (st.ok() && options.requireWeights) {
        // What the file holds, from its table alone: nothing is packed for a file that goes.
        Weights held = Weights::Fp32;
        // The file holds Bf16 weights if any tensor is in panel layout, Fp32 otherwise.
        for (const auto& t : impl->file.tensors()) {
            if (t.layout == detail::Layout::Bf16Panels) {
                held = Weights::Bf16;
            }
        }
        // A wrong format version is reported before a wrong weight kind, and both use
        // ErrorCode::Version.
        if (impl->file.version() != detail::kFormatVersion) {
            st = Status::error(ErrorCode::Version,
                               "model file '" + path + "' has format version " +
                                   std::to_string(impl->file.version()) + ", the current one is " +
                                   std::to_string(detail::kFormatVersion) +
                                   "; convert the .nemo again");
        } else if (held != *options.requireWeights) {
            st = Status::error(ErrorCode::Version,
                               "model file '" + path + "' holds " + weightsName(held) +
                                   " weights, " + weightsName(*options.requireWeights) +
                                   " wanted; convert the .nemo again");
        }
    }
    if (st.ok()) {
        st = impl->resolve();
        if (!st.ok()) {
            // Resolve errors are prefixed with the file's path.
            st.message = "'" + path + "': " + st.message;
        }
    }
    if (st.ok()) {
        // Packing has no failure path. It uses every hardware thread, and at least one when the
        // count is unknown.
        impl->pack(precision, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    }
    if (!st.ok()) {
        if (options.log) {
            options.log(LogLevel::Error, st.message);
        }
        return nullptr;
    }
    // A cancel at the final report discards the fully packed model, and this error is not logged.
    if (options.progress && !options.progress(1.0f)) {
        st = Status::error(ErrorCode::Cancelled, "model load cancelled");
        return nullptr;
    }
    if (options.log) {
        const ModelInfo& i = impl->info;
        options.log(LogLevel::Info,
                    "loaded " + path + ": " + std::to_string(i.layers) + " layers, d_model " +
                        std::to_string(i.dModel) + ", " + std::to_string(i.vocabSize) +
                        " tokens, " + std::to_string(i.parameterCount) + " parameters, " +
                        precisionName(i.precision) + " arithmetic on " + weightsName(i.weights) +
                        " weights (format version " + std::to_string(i.formatVersion) + ")");
    }
    return std::unique_ptr<Model>(new Model(std::move(impl)));
}

const ModelInfo& Model::info() const {
    return m_impl->info;
}

const std::vector<std::string>& Model::vocabulary() const {
    return m_impl->vocab;
}

// Concatenates the pieces of the given ids, turning each word marker into a space, then drops one
// leading space and the whitespace before punctuation. Ids outside [0, vocabSize) are skipped and
// leave no text.
std::string detokenize(const Model& model, const std::vector<int>& ids) {
    const Model::Impl& m = model.impl();
    std::string text;
    for (int id : ids) {
        if (id < 0 || id >= m.info.vocabSize) {
            continue;
        }
        const std::string& piece = m.vocab[static_cast<std::size_t>(id)];
        // An unknown-token piece becomes a fixed three-byte sequence with a space on each side.
        if (piece == "<unk>") {
            text += " \xE2\x81\x87 ";
            continue;
        }
        // Byte pieces "<0xNN>" stand for one raw byte.
        if (piece.size() == 6 && piece.rfind("<0x", 0) == 0 && piece.back() == '>') {
            // For example, "<0x41>" gives substr(3, 2) = "41", parsed as hex 65 and appended as
            // one byte.
            text += static_cast<char>(std::strtol(piece.substr(3, 2).c_str(), nullptr, 16));
            continue;
        }
        for (std::size_t k = 0; k < piece.size();) {
            // A marker anywhere in a piece, not only at its start, becomes a space.
            if (piece.compare(k, 3, "\xE2\x96\x81") == 0) {
                text += ' ';
                k += 3;
            } else {
                text += piece[k++];
            }
        }
    }
    if (!text.empty() && text.front() == ' ') {
        text.erase(0, 1);
    }
    // No whitespace before punctuation pieces.
    if (!m.punctuation.empty()) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t start = pos;
            std::uint32_t cp = nextCodePoint(text, pos);
            if (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n') &&
                std::find(m.punctuation.begin(), m.punctuation.end(), cp) != m.punctuation.end()) {
                out.pop_back();
            }
            out.append(text, start, pos - start);
        }
        text = std::move(out);
    }
    return text;
}

} // namespace parakeet
