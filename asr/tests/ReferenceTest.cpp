// The engine against a PyTorch reference (reference/make_reference.py, run by ctest before this
// test) on tiny random models of other shapes than the golden one: biases on every linear layer,
// xscaling, another conv kernel, a subsampled tensor one frame longer than the encoded length.

#include "Engine.h"
#include "TestData.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <parakeet/parakeet.h>
#include <sstream>
#include <unistd.h>

namespace parakeet {
namespace {

using test::near;

// Checks tiny models converted from a .nemo checkpoint against tensors that the reference script
// wrote into one directory per test parameter. The fixture reads the named-tensor index, then
// converts and loads the model in fp32. The tests compare frontend features, each encoder stage
// captured through a tap callback, the decoder step by step, and the final transcript. The last
// test sets reduced precisions against fp32. Taps names the stages the encoder reports by layer,
// and commonTokens scores how many tokens survive a change of precision.
const std::string kRoot = PARAKEET_REFERENCE_DIR;

// One reference tensor: rows and cols come from the index, and the data goes into f when the dtype
// column is "f32" and into i for any other dtype.
struct Tensor {
    int rows = 0, cols = 0;
    std::vector<float> f;
    std::vector<std::int32_t> i;
};

class Reference : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        m_dir = kRoot + "/" + GetParam();
        std::ifstream index(m_dir + "/tensors.txt");
        ASSERT_TRUE(index.good()) << "reference data missing in " << m_dir;
        std::string name, dtype;
        Tensor t;
        // Index lines read as "name rows cols dtype", and each entry's data is read from name.bin.
        // Reading stops at end of file or at the first line that does not parse.
        while (index >> name >> t.rows >> t.cols >> dtype) {
            if (dtype == "f32") {
                t.f = test::readRaw<float>(m_dir + "/" + name + ".bin");
            } else {
                t.i = test::readRaw<std::int32_t>(m_dir + "/" + name + ".bin");
            }
            m_tensors[name] = t;
        }
        // The process id in the file name keeps concurrently running test processes from writing
        // the same model file in the shared reference directory.
        m_modelPath = m_dir + "/model-" + std::to_string(::getpid()) + ".parakeet";
        const std::string& modelPath = m_modelPath;
        ConvertOptions convert;
        convert.weights = Weights::Fp32; // the checkpoint's weights exactly
        Status st = convertNemo(m_dir + "/model.nemo", modelPath, convert);
        ASSERT_TRUE(st.ok()) << st.message;
        LoadOptions options;
        options.precision = Precision::Fp32; // the reference is matched exactly in fp32
        // On failure, load returns null and leaves the reason in st, which the assertion prints.
        m_model = Model::load(modelPath, options, &st);
        ASSERT_NE(m_model, nullptr) << st.message;
        m_audio = test::readRaw<float>(m_dir + "/audio.bin");
    }

    void TearDown() override {
        m_model.reset();
        std::filesystem::remove(m_modelPath);
    }

    // A missing name fails the test without stopping it and returns a static empty tensor (0 rows,
    // no data), so the size assertions that follow stop the test instead of reading through an end
    // iterator.
    const Tensor& tensor(const std::string& name) {
        auto it = m_tensors.find(name);
        EXPECT_NE(it, m_tensors.end()) << name;
        static const Tensor empty;
        return it == m_tensors.end() ? empty : it->second;
    }

    std::string m_dir, m_modelPath;
    std::map<std::string, Tensor> m_tensors;
    std::unique_ptr<Model> m_model;
    std::vector<float> m_audio;
};

struct Taps {
    std::map<std::string, std::vector<float>> data;
    int layer = -1;
    // The encoder reports stages in order, and each "ff1" starts a new layer, so layer goes from
    // -1 to 0 at the first layer. "att" in the third layer is stored as "layer2_att", while
    // "subsampling" and "pos_emb" keep their names. A name reported twice overwrites the earlier
    // data.
    static void record(void* user, const char* stage, const float* d, int rows, int cols) {
        auto* self = static_cast<Taps*>(user);
        std::string name = stage;
        if (name == "ff1") {
            ++self->layer;
        }
        if (name != "subsampling" && name != "pos_emb") {
            name = "layer" + std::to_string(self->layer) + "_" + name;
        }
        self->data[name].assign(d, d + static_cast<std::size_t>(rows) * cols);
    }
};

TEST_P(Reference, EveryStageMatchesTheReference) {
    const ModelInfo& info = m_model->info();
    detail::Frontend fe(m_model->impl(), m_audio.size());
    const int frames = fe.compute(m_audio.data(), m_audio.size());
    const Tensor& feats = tensor("features");
    ASSERT_EQ(frames, feats.rows);
    EXPECT_TRUE(near("features", fe.features(), frames, info.melBins, feats.f, feats.cols, 2e-4));

    detail::Encoder enc(m_model->impl(), frames);
    Taps taps;
    enc.setTap(&Taps::record, &taps);
    const int T = enc.compute(fe.features(), frames, nullptr);
    const Tensor& sub = tensor("subsampling");
    // The reference's subsampled tensor must have exactly the encoded length T in rows.
    ASSERT_EQ(T, sub.rows);
    const int d = info.dModel;
    std::vector<std::string> stages = {"subsampling"};
    for (int l = 0; l < info.layers; ++l) {
        for (const char* s : {"ff1", "att", "conv", "ff2", "out"}) {
            stages.push_back("layer" + std::to_string(l) + "_" + s);
        }
    }
    for (const auto& s : stages) {
        SCOPED_TRACE(s);
        const Tensor& ref = tensor(s);
        // The sizes are checked first so that near never reads past the end of the tap's buffer.
        ASSERT_EQ(taps.data[s].size(), static_cast<std::size_t>(ref.rows) * ref.cols);
        EXPECT_TRUE(near(s.c_str(), taps.data[s].data(), ref.rows, d, ref.f, d, 1e-4, 1e-4));
    }
    const Tensor& encoder = tensor("encoder");
    EXPECT_TRUE(near("encoder", enc.output(), T, d, encoder.f, d, 1e-4, 1e-4));

    // Decoder on the reference's encoder output, step by step.
    detail::Decoder dec(m_model->impl(), T);
    // The decoder is fed the reference's encoder output, not the engine's, so decoder error is
    // measured apart from encoder drift.
    const float* proj = dec.projectEncoder(encoder.f.data(), T);
    const Tensor& encProj = tensor("enc_proj");
    EXPECT_TRUE(near("enc_proj", proj, T, info.jointHidden, encProj.f, encProj.cols, 1e-4, 1e-4));
    std::ifstream stepsFile(m_dir + "/steps.txt");
    std::vector<int> stepFrames;
    for (int f; stepsFile >> f;) {
        stepFrames.push_back(f);
    }
    ASSERT_FALSE(stepFrames.empty());
    detail::Decoder::State state;
    dec.reset(&state);
    const int H = info.predHidden,
              outputs = info.vocabSize + 1 + static_cast<int>(info.durations.size());
    for (std::size_t k = 0; k < stepFrames.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const std::string p = "step" + std::to_string(k) + "_";
        // The reference's "pred" is compared with the second H values of h, while h and c are
        // compared whole, at 2*H values each.
        EXPECT_TRUE(near("pred", state.h.data() + H, 1, H, tensor(p + "pred").f, H, 1e-5, 1e-5));
        EXPECT_TRUE(near("h", state.h.data(), 1, 2 * H, tensor(p + "h").f, 2 * H, 1e-5, 1e-5));
        EXPECT_TRUE(near("c", state.c.data(), 1, 2 * H, tensor(p + "c").f, 2 * H, 1e-5, 1e-5));
        // Each step uses the encoder frame listed in steps.txt, found at offset frame *
        // jointHidden in the projection.
        const float* out =
            dec.joint(proj + static_cast<std::size_t>(stepFrames[k]) * info.jointHidden, state);
        EXPECT_TRUE(near("logits", out, 1, outputs, tensor(p + "logits").f, outputs, 1e-4, 1e-4));
        // The greedy choice covers only labels 0..vocabSize, never the duration outputs, and a
        // strict comparison keeps the lower index on ties. Only labels other than vocabSize
        // advance the predictor, which keeps the next step's state on the same path as the
        // reference.
        int best = 0;
        for (int v = 1; v <= info.vocabSize; ++v) {
            best = out[v] > out[best] ? v : best;
        }
        if (best != info.vocabSize) {
            dec.predict(best, &state);
        }
    }
}

TEST_P(Reference, TranscriptMatchesTheReferenceExactly) {
    Params params = defaultParams();
    params.threads = 1;
    Status st;
    auto session = Session::create(*m_model, params, &st);
    ASSERT_NE(session, nullptr) << st.message;
    Transcript t;
    // One thread and 16 kHz input; tokens, frames and durations must match element for element,
    // and the text must match the whole of text.txt byte for byte.
    ASSERT_TRUE(session->transcribe(m_audio.data(), m_audio.size(), 16000, &t).ok());
    const auto& tokens = tensor("tokens").i;
    const auto& frames = tensor("frames").i;
    const auto& durations = tensor("durations").i;
    ASSERT_FALSE(tokens.empty());
    ASSERT_EQ(t.tokens.size(), tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        SCOPED_TRACE("token " + std::to_string(k));
        EXPECT_EQ(t.tokens[k].id, tokens[k]);
        EXPECT_EQ(t.tokens[k].frame, frames[k]);
        EXPECT_EQ(t.tokens[k].duration, durations[k]);
    }
    std::ifstream textFile(m_dir + "/text.txt");
    std::stringstream text;
    text << textFile.rdbuf();
    EXPECT_EQ(t.text, text.str());
}

// Length of the longest common subsequence of two token sequences (same id at the same frame).
std::size_t commonTokens(const std::vector<Token>& a, const std::vector<Token>& b) {
    // Two-row dynamic programme: prev holds row i-1 and cur holds row i, and after the swap prev
    // is the finished row. cur[0] stays 0 throughout. For example, a = (5@0, 7@2) and b = (5@0,
    // 8@2, 7@2) give 2, and an empty input gives 0.
    std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            cur[j] = a[i - 1].id == b[j - 1].id && a[i - 1].frame == b[j - 1].frame
                         ? prev[j - 1] + 1
                         : std::max(prev[j], cur[j - 1]);
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Random weights (no trained margins between tokens): bf16 and int8 stay close to fp32 in the
// encoder output and in the tokens, from the fp32 file and from a file of bf16 weights (fp32 and
// int8 then work on the bf16-rounded weights). With 11-15 tokens and near ties, int8 may change
// a few (measured: bf16 all identical; int8 all, and 10 of 15).
TEST_P(Reference, ReducedPrecisionsStayCloseToFp32) {
    const std::string bf16Path = m_modelPath + ".bf16";
    // Converted with default options, this is the file of bf16 weights that the cases marked
    // bf16File load.
    ASSERT_TRUE(convertNemo(m_dir + "/model.nemo", bf16Path, {}).ok());
    const struct {
        Precision precision;
        bool bf16File;
        double encoderBound; // relative error of the encoder output against fp32
        double tokenShare;   // identical tokens (id and frame), at least
    } cases[] = {
        {Precision::Bf16, false, 0.01, 0.9},
        {Precision::Int8, false, 0.03, 0.6},
        {Precision::Fp32, true, 0.01, 0.9},
        {Precision::Int8, true, 0.03, 0.6},
    };
    const auto encode = [&](const Model& model) {
        detail::Frontend fe(model.impl(), m_audio.size());
        const int frames = fe.compute(m_audio.data(), m_audio.size());
        detail::Encoder enc(model.impl(), frames);
        const int T = enc.compute(fe.features(), frames, nullptr);
        return std::vector<float>(enc.output(),
                                  enc.output() + static_cast<std::size_t>(T) * model.info().dModel);
    };
    const auto transcribe = [&](const Model& model) {
        Params params = defaultParams();
        params.threads = 2;
        Status st;
        auto session = Session::create(model, params, &st);
        Transcript t;
        EXPECT_TRUE(session && session->transcribe(m_audio.data(), m_audio.size(), 16000, &t).ok());
        return t.tokens;
    };
    // The baseline is the fixture's fp32 model loaded from the fp32 file.
    const auto reference = encode(*m_model);
    const auto referenceTokens = transcribe(*m_model);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(precisionName(c.precision)) + (c.bf16File ? " from bf16" : ""));
        // A precision this machine cannot run is skipped, not failed.
        if (!precisionSupported(c.precision)) {
            continue;
        }
        LoadOptions options;
        options.precision = c.precision;
        Status st;
        auto model = Model::load(c.bf16File ? bf16Path : m_modelPath, options, &st);
        ASSERT_NE(model, nullptr) << st.message;
        const auto out = encode(*model);
        ASSERT_EQ(out.size(), reference.size());
        double diff = 0, norm = 0;
        for (std::size_t k = 0; k < out.size(); ++k) {
            // The relative error is sqrt(sum of squared differences / sum of squared reference
            // values). For a reference of (3, 4) and an output of (3, 4.05) this gives sqrt(0.0025
            // / 25) = 0.01, which fails the bf16 bound because the bound is strict.
            diff += (static_cast<double>(out[k]) - reference[k]) * (out[k] - reference[k]);
            norm += static_cast<double>(reference[k]) * reference[k];
        }
        const auto tokens = transcribe(*model);
        // Share is the common tokens over the longer sequence, at least 1. For example, 10 common
        // tokens from 15 and 14 give 0.667, which passes int8's 0.6. The floor of 1 keeps two
        // empty results from dividing by zero.
        const double share = static_cast<double>(commonTokens(referenceTokens, tokens)) /
                             static_cast<double>(std::max<std::size_t>(
                                 1, std::max(referenceTokens.size(), tokens.size())));
        std::printf("%s%s: encoder relative error %.4f, identical tokens %.3f of %zu\n",
                    precisionName(c.precision),
                    c.bf16File ? " from bf16 weights" : "",
                    std::sqrt(diff / norm),
                    share,
                    referenceTokens.size());
        EXPECT_LT(std::sqrt(diff / norm), c.encoderBound);
        EXPECT_GE(share, c.tokenShare);
    }
    std::remove(bf16Path.c_str());
}

// Each test runs once for each of the reference directories "a" and "b" under kRoot.
INSTANTIATE_TEST_SUITE_P(TinyModels, Reference, ::testing::Values("a", "b"));

} // namespace
} // namespace parakeet
