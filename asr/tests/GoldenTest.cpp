// The engine against tensors computed by NeMo's own modules for the tiny model in golden/.

#include "Engine.h"
#include "OldModelFile.h"
#include "TestData.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <parakeet/parakeet.h>
#include <unistd.h>

namespace parakeet {
namespace {

using test::near;
using test::readRaw;

const std::string kGolden = PARAKEET_GOLDEN_DIR;

std::vector<float> golden(const std::string& name) {
    return readRaw<float>(kGolden + "/" + name + ".bin");
}

// Transcribes the golden audio with `model` on `threads` threads and checks that the tokens, their
// frames and their durations are NeMo's; the transcript, for further checks.
Transcript expectNemoTranscript(const Model& model, int threads) {
    // The golden audio is passed as 16000 Hz samples; the three result files give the expected
    // token ids, start frames and durations, one int32 per token.
    const auto x = golden("audio");
    Params params = defaultParams();
    params.threads = threads;
    Status st;
    auto session = Session::create(model, params, &st);
    Transcript t;
    // ASSERT_* cannot be used in a function that returns a value, so a failed session is recorded
    // with ADD_FAILURE and an empty transcript is returned; the caller's test then goes on and
    // reports the mismatch too.
    if (!session) {
        ADD_FAILURE() << st.message;
        return t;
    }
    EXPECT_TRUE(session->transcribe(x.data(), x.size(), 16000, &t).ok());
    const auto tokens = readRaw<std::int32_t>(kGolden + "/result_tokens.bin");
    const auto frames = readRaw<std::int32_t>(kGolden + "/result_frames.bin");
    const auto durations = readRaw<std::int32_t>(kGolden + "/result_durations.bin");
    // The count is compared non-fatally, and the loop stops at the shorter list, so a wrong count
    // still reports the first differing tokens without reading past either vector.
    EXPECT_EQ(t.tokens.size(), tokens.size());
    for (std::size_t k = 0; k < std::min(t.tokens.size(), tokens.size()); ++k) {
        SCOPED_TRACE("token " + std::to_string(k));
        EXPECT_EQ(t.tokens[k].id, tokens[k]);
        EXPECT_EQ(t.tokens[k].frame, frames[k]);
        EXPECT_EQ(t.tokens[k].duration, durations[k]);
    }
    return t;
}

// Converts golden/tiny.nemo once per suite, into an fp32 file and a default (bf16) file, and loads
// the fp32 file once; every test shares that model and both paths.
class Golden : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the directory name keeps concurrent runs of the suite from writing
        // over each other's converted files.
        s_dir = std::filesystem::temp_directory_path() /
                ("parakeet-golden-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        s_modelPath = (s_dir / "tiny.parakeet").string();
        s_bf16Path = (s_dir / "tiny-bf16.parakeet").string();
        ConvertOptions fp32;
        fp32.weights = Weights::Fp32; // NeMo's weights exactly
        s_convert = convertNemo(kGolden + "/tiny.nemo", s_modelPath, fp32);
        // Default ConvertOptions give the bf16 weight file (see the s_bf16Path field).
        s_convertBf16 = convertNemo(kGolden + "/tiny.nemo", s_bf16Path, {});
        // A failed conversion or load is only stored here, because SetUpTestSuite cannot fail a
        // test; SetUp asserts on the stored statuses so each test fails with the cause.
        if (s_convert.ok()) {
            Status st;
            LoadOptions options;
            options.precision = Precision::Fp32; // NeMo's tensors are matched in fp32
            // release() moves ownership into the raw static pointer, which TearDownTestSuite
            // deletes.
            s_model = Model::load(s_modelPath, options, &st).release();
            s_load = st;
        }
    }
    // The model is deleted before its directory is removed, so nothing still refers to files that
    // are being deleted.
    static void TearDownTestSuite() {
        delete s_model;
        s_model = nullptr;
        std::filesystem::remove_all(s_dir);
    }
    void SetUp() override {
        // An ASSERT in SetUp skips the test body, so no test dereferences a null s_model or uses a
        // file that was never written.
        ASSERT_TRUE(s_convert.ok()) << s_convert.message;
        ASSERT_TRUE(s_convertBf16.ok()) << s_convertBf16.message;
        ASSERT_NE(s_model, nullptr) << s_load.message;
    }

    // Reads the audio file again on every call; each test gets its own copy.
    static std::vector<float> audio() { return golden("audio"); }

    static inline std::filesystem::path s_dir;
    static inline std::string s_modelPath; // fp32 weights
    static inline std::string s_bf16Path;  // bf16 weight matrices, as converted by default
    static inline Status s_convert, s_convertBf16, s_load;
    static inline Model* s_model = nullptr;
};

// Every value checked is a dimension of the tiny model, so a converter that drops or misreads a
// config field fails here rather than in a numeric test.
TEST_F(Golden, ConverterKeepsEveryTensorAndTheModelShape) {
    const ModelInfo& info = s_model->info();
    EXPECT_EQ(info.melBins, 128);
    EXPECT_EQ(info.subsamplingChannels, 16);
    EXPECT_EQ(info.dModel, 64);
    EXPECT_EQ(info.layers, 2);
    EXPECT_EQ(info.heads, 4);
    EXPECT_EQ(info.ffDim, 256);
    EXPECT_EQ(info.convKernel, 9);
    EXPECT_EQ(info.predHidden, 32);
    EXPECT_EQ(info.jointHidden, 32);
    EXPECT_EQ(info.vocabSize, 40);
    EXPECT_EQ(info.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(info.maxSymbolsPerFrame, 10);
    const auto& vocab = s_model->vocabulary();
    ASSERT_EQ(vocab.size(), 40u);
    EXPECT_EQ(vocab[0], "<unk>");
    EXPECT_EQ(vocab[3], "\xE2\x96\x81the");
    EXPECT_EQ(vocab[31], ",");

    const auto& file = s_model->impl().file;
    // 87 tensors, every one in the checkpoint, including buffers that the engine does not read.
    EXPECT_EQ(file.tensors().size(), 87u);
    // Tensor bytes are the checkpoint's bytes.
    const auto window = golden("window");
    const auto fb = golden("mel_fb");
    ASSERT_EQ(window.size(), 400u);
    // memcmp with no tolerance: the window and filterbank must hold the checkpoint's exact float
    // bytes (4 bytes per float). The size is asserted first, so the comparison covers the full
    // 400-value window.
    EXPECT_EQ(std::memcmp(s_model->impl().window, window.data(), window.size() * 4), 0);
    EXPECT_EQ(std::memcmp(s_model->impl().melFb, fb.data(), fb.size() * 4), 0);
    // An int64 buffer goes through with its dtype and its value (1234) intact, not converted to
    // float.
    const auto* nbt = file.find("encoder.layers.1.conv.batch_norm.num_batches_tracked");
    ASSERT_NE(nbt, nullptr);
    EXPECT_EQ(nbt->dtype, detail::DType::I64);
    EXPECT_EQ(*static_cast<const std::int64_t*>(nbt->data), 1234);
}

TEST_F(Golden, FrontendMatchesNemo) {
    const auto x = audio();
    // The frame count below holds only for this exact sample count.
    ASSERT_EQ(x.size(), 38215u);
    detail::Frontend fe(s_model->impl(), x.size());
    const int frames = fe.compute(x.data(), x.size());
    ASSERT_EQ(frames, 238);
    const int bins = 257, mels = 128;
    // Golden tensors are [bins|mels, 239 frames]; ours are time-major with the 238 valid frames.
    const auto power = test::transpose(golden("power_spectrum"), bins, 239);
    const auto logmel = test::transpose(golden("logmel_unnormalized"), mels, 239);
    const auto features = test::transpose(golden("features"), mels, 239);
    EXPECT_TRUE(near("power", fe.power().data(), frames, bins, power, bins, 1e-5, 1e-4));
    EXPECT_TRUE(near("logmel", fe.logMel().data(), frames, mels, logmel, mels, 1e-3));
    // mean() and stdev() are ranges; they are copied into vectors so that near gets contiguous
    // float pointers.
    std::vector<float> mean(fe.mean().begin(), fe.mean().end()),
        stdev(fe.stdev().begin(), fe.stdev().end());
    EXPECT_TRUE(near("mean", mean.data(), 1, mels, golden("norm_mean"), mels, 1e-4));
    EXPECT_TRUE(near("std", stdev.data(), 1, mels, golden("norm_std"), mels, 1e-4));
    EXPECT_TRUE(near("features", fe.features(), frames, mels, features, mels, 2e-4));
    // In the mel-major golden layout, element 238 is mel bin 0 of frame 238, the extra frame; it
    // being zero is what justifies leaving that frame out above.
    EXPECT_EQ(golden("features")[238], 0.0f) << "NeMo's extra frame is padding";
}

// Collects the encoder's tap callbacks by stage name. A stage output is prefixed with its layer
// ("layer0_att", and so on), and layer is counted by ff1 calls. This relies on ff1 being the first
// stage each layer reports: starting at -1, the first ff1 makes layer 0, and an "out" after the
// second ff1 is stored as "layer1_out".
struct Taps {
    std::map<std::string, std::vector<float>> data;
    int layer = -1;
    // A static function with a void* user pointer so that it fits the encoder's plain-function
    // tap; user must point to a Taps.
    static void record(void* user, const char* stage, const float* d, int rows, int cols) {
        auto* self = static_cast<Taps*>(user);
        std::string name = stage;
        if (name == "ff1") {
            ++self->layer;
        }
        // subsampling and pos_emb come before any layer, so they keep their bare names.
        if (name != "subsampling" && name != "pos_emb") {
            name = "layer" + std::to_string(self->layer) + "_" + name;
        }
        // assign copies rows * cols floats, since the pointer is only read during the callback; a
        // repeated name keeps the last call's data.
        self->data[name].assign(d, d + static_cast<std::size_t>(rows) * cols);
    }
};

TEST_F(Golden, EncoderMatchesNemoAtEveryStage) {
    const auto x = audio();
    detail::Frontend fe(s_model->impl(), x.size());
    const int frames = fe.compute(x.data(), x.size());
    detail::Encoder enc(s_model->impl(), frames);
    Taps taps;
    enc.setTap(&Taps::record, &taps);
    const int T = enc.compute(fe.features(), frames, nullptr);
    ASSERT_EQ(T, 30);
    const int d = 64;
    // Row counts are per stage: pos_emb has 59 rows, while every other stage has one row per
    // encoder frame (30).
    const struct {
        const char* tap;
        const char* file;
        int rows;
    } stages[] = {
        {"subsampling", "subsampling_out", 30},
        {"pos_emb", "pos_emb", 59},
        {"layer0_ff1", "layer0_feed_forward1_out", 30},
        {"layer0_att", "layer0_self_attn_out", 30},
        {"layer0_conv", "layer0_conv_out", 30},
        {"layer0_ff2", "layer0_feed_forward2_out", 30},
        {"layer0_out", "layer0_out", 30},
        {"layer1_out", "layer1_out", 30},
    };
    for (const auto& s : stages) {
        SCOPED_TRACE(s.tap);
        // map::operator[] inserts an empty vector for a stage that was never tapped, so a missing
        // tap fails this size assert instead of leading near to read a null buffer.
        ASSERT_EQ(taps.data[s.tap].size(), static_cast<std::size_t>(s.rows) * d);
        EXPECT_TRUE(near(s.tap, taps.data[s.tap].data(), s.rows, d, golden(s.file), d, 1e-4));
    }
    // Only encoder_out is stored [d, T] and needs transposing; the per-stage golden files are
    // compared as stored.
    const auto encoderOut = test::transpose(golden("encoder_out"), d, 30);
    EXPECT_TRUE(near("encoder_out", enc.output(), T, d, encoderOut, d, 1e-4));
}

// The encoder splits its work over a thread pool and keeps the positional projections of earlier
// windows: neither may change a frame.
TEST_F(Golden, EncoderFramesDoNotDependOnThreadsOrEarlierWindows) {
    const auto x = audio();
    detail::Frontend fe(s_model->impl(), x.size());
    const int frames = fe.compute(x.data(), x.size());
    // The features are copied once, so every run below, on any encoder, reads the same input.
    const std::vector<float> features(fe.features(), fe.features() + frames * 128);
    // half = 238 / 2 = 119 input frames; halfT is taken from the output length rather than
    // computed.
    const int d = 64, half = frames / 2;
    auto run = [&](detail::Encoder& enc, int n) {
        const int T = enc.compute(features.data(), n, nullptr);
        return std::vector<float>(enc.output(), enc.output() + static_cast<std::size_t>(T) * d);
    };
    // A pool-less encoder that has run only the short window gives the reference for a window with
    // no earlier, longer window.
    detail::Encoder single(s_model->impl(), frames);
    const auto halfAlone = run(single, half);
    const int halfT = static_cast<int>(halfAlone.size()) / d;

    detail::ThreadPool pool(3);
    detail::Encoder enc(s_model->impl(), frames, &pool);
    const auto whole = run(enc, frames);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(30 * d));
    EXPECT_TRUE(near("two threads, whole",
                     whole.data(),
                     30,
                     d,
                     test::transpose(golden("encoder_out"), d, 30),
                     d,
                     1e-4));
    // Running the short window after the whole one makes the encoder reuse the positional
    // projections it kept from the longer window; this must match the fresh run within 1e-5.
    const auto halfAfter = run(enc, half);
    ASSERT_EQ(halfAfter.size(), halfAlone.size());
    EXPECT_TRUE(near("half after whole", halfAfter.data(), halfT, d, halfAlone, d, 1e-5));
    const auto wholeAgain = run(enc, frames);
    // Running the whole window again after the short one must reproduce the first whole run within
    // 1e-6.
    EXPECT_TRUE(near("whole again", wholeAgain.data(), 30, d, whole, d, 1e-6));
}

TEST_F(Golden, PredictionNetworkAndJointMatchNemoStepByStep) {
    // Feed NeMo's encoder output so that this test isolates the decoder.
    const int d = 64, T = 30, H = 32;
    const auto encoderOut = test::transpose(golden("encoder_out"), d, T);
    detail::Decoder dec(s_model->impl(), T);
    // proj holds one 32-wide joint projection row per encoder frame, T rows in all.
    const float* proj = dec.projectEncoder(encoderOut.data(), T);
    EXPECT_TRUE(near("joint_enc_proj", proj, T, 32, golden("joint_enc_proj"), 32, 1e-5));
    detail::Decoder::State state;
    // Step 0's state comes from reset alone, so labelsIn[0] is never fed to predict.
    dec.reset(&state); // step 0: start symbol
    const int labelsIn[] = {40, 30, 29, 22, 20};
    for (int step = 0; step < 5; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step > 0) {
            dec.predict(labelsIn[step], &state);
        }
        const std::string p = "step" + std::to_string(step) + "_";
        // state.h holds two rows of H; the second row, at offset H, is compared with pred_out, and
        // both rows with pred_state_h.
        EXPECT_TRUE(near("pred_out", state.h.data() + H, 1, H, golden(p + "pred_out"), H, 1e-5));
        EXPECT_TRUE(near("h", state.h.data(), 2, H, golden(p + "pred_state_h"), H, 1e-5));
        EXPECT_TRUE(near("c", state.c.data(), 2, H, golden(p + "pred_state_c"), H, 1e-5));
        // Step k is paired with encoder frame k's projection row, so each step checks the joint on
        // a new frame; 46 is the width of joint_logits.
        const float* logits = dec.joint(proj + static_cast<std::size_t>(step) * 32, state);
        EXPECT_TRUE(near("joint", logits, 1, 46, golden(p + "joint_logits"), 46, 1e-4));
    }
}

TEST_F(Golden, TranscribeReproducesNemoTokensFramesAndDurations) {
    const Transcript t = expectNemoTranscript(*s_model, 1);
    // The text is built from the tokens checked above, so this pins down the detokenization on top
    // of the ids.
    EXPECT_EQ(t.text, "kglsssns,erzzzzzzzznenb");
}

// Encoder output of the whole golden audio with `model`, [frames, d_model].
std::vector<float> encoderOutput(const Model& model, const std::vector<float>& x) {
    // One frontend and one pool-less encoder over the whole input; the result has T rows of dModel
    // floats.
    detail::Frontend fe(model.impl(), x.size());
    const int frames = fe.compute(x.data(), x.size());
    detail::Encoder enc(model.impl(), frames);
    const int T = enc.compute(fe.features(), frames, nullptr);
    return {enc.output(), enc.output() + static_cast<std::size_t>(T) * model.info().dModel};
}

// ||a - b|| / ||b||
double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, norm = 0;
    for (std::size_t k = 0; k < b.size(); ++k) {
        diff += (static_cast<double>(a[k]) - b[k]) * (static_cast<double>(a[k]) - b[k]);
        norm += static_cast<double>(b[k]) * b[k];
    }
    return std::sqrt(diff / norm);
}

// In bf16 and int8 a frame's output depends on nothing but its window: not on the threads, the
// longest window the encoder is sized for, or the windows before (whose position rows, and in
// bf16 their panels, a shorter window reuses at an offset) — bit for bit, since every reduced
// product computes each row alone.
TEST_F(Golden, ReducedPrecisionEncoderFramesDoNotDependOnThreadsOrEarlierWindows) {
    const auto x = audio();
    for (const Precision precision : {Precision::Bf16, Precision::Int8}) {
        SCOPED_TRACE(precisionName(precision));
        // An unsupported precision is skipped silently, so on such a CPU this test checks nothing
        // for it.
        if (!precisionSupported(precision)) {
            continue;
        }
        LoadOptions options;
        options.precision = precision;
        Status st;
        auto model = Model::load(s_modelPath, options, &st);
        ASSERT_NE(model, nullptr) << st.message;
        detail::Frontend fe(model->impl(), x.size());
        const int frames = fe.compute(x.data(), x.size());
        const int d = model->info().dModel;
        auto run = [&](detail::Encoder& enc, int n) {
            const int T = enc.compute(fe.features(), n, nullptr);
            return std::vector<float>(enc.output(), enc.output() + static_cast<std::size_t>(T) * d);
        };
        // Two fresh single-thread encoders sized for exactly the window give the references: one
        // has seen only the whole window, the other only the half.
        detail::Encoder single(model->impl(), frames);
        const auto whole = run(single, frames);
        detail::Encoder shortOnly(model->impl(), frames);
        const auto half = run(shortOnly, frames / 2);

        detail::ThreadPool pool(3);
        // Sized for twice the window and given three threads: neither the buffer size nor the
        // split of the work may change any bit.
        detail::Encoder enc(model->impl(), 2 * frames, &pool);
        // EXPECT_EQ on the vectors compares every float exactly, with no tolerance.
        EXPECT_EQ(run(enc, frames), whole) << "three threads, sized for twice the window";
        EXPECT_EQ(run(enc, frames / 2), half) << "half after whole";
        EXPECT_EQ(run(enc, frames), whole) << "whole again";
    }
}

// bf16 and int8 weights: NeMo's tokens, frames and durations unchanged, the encoder output close
// to NeMo's, on one thread and on three.
TEST_F(Golden, ReducedPrecisionKeepsNemoTokensFramesAndDurations) {
    const struct {
        Precision precision;
        double encoderBound; // relative error of the encoder output against NeMo's
    } cases[] = {{Precision::Bf16, 0.01}, {Precision::Int8, 0.03}};
    const auto x = audio();
    const auto expectedOut = test::transpose(golden("encoder_out"), 64, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(precisionName(c.precision));
        if (!precisionSupported(c.precision)) {
            // Prints which CPU features were found, so a skipped precision is visible in the log.
            std::printf("%s: not supported by this CPU (%s), not checked\n",
                        precisionName(c.precision),
                        cpuFeatureSummary().c_str());
            continue;
        }
        LoadOptions options;
        options.precision = c.precision;
        Status st;
        auto model = Model::load(s_modelPath, options, &st);
        ASSERT_NE(model, nullptr) << st.message;
        // Loading the fp32 file at a reduced precision packs the weights at load, so packedBytes
        // must be non-zero.
        EXPECT_EQ(model->info().precision, c.precision);
        EXPECT_GT(model->info().packedBytes, 0u);

        const auto out = encoderOutput(*model, x);
        ASSERT_EQ(out.size(), expectedOut.size());
        const double err = relativeError(out, expectedOut);
        std::printf("%s: encoder output relative error %.5f\n", precisionName(c.precision), err);
        EXPECT_LT(err, c.encoderBound);

        // Only the checks inside expectNemoTranscript matter here; its returned transcript is
        // discarded.
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            expectNemoTranscript(*model, threads);
        }
    }
}

// The precision comes from the options, else from PARAKEET_PRECISION, else from the CPU; a name
// that is none of the precisions is an error, not a silent fallback.
TEST_F(Golden, PrecisionIsChosenByOptionEnvironmentOrCpu) {
    // The variable's value is saved so it can be restored after the cases.
    const char* before = std::getenv("PARAKEET_PRECISION");
    const std::string saved = before ? before : "";
    // Sets or clears PARAKEET_PRECISION before every load, so no case sees the previous case's
    // value.
    const auto load = [&](Precision option, const char* env, Status* st) {
        if (env) {
            ::setenv("PARAKEET_PRECISION", env, 1);
        } else {
            ::unsetenv("PARAKEET_PRECISION");
        }
        LoadOptions options;
        options.precision = option;
        return Model::load(s_modelPath, options, st);
    };
    // With Auto and no usable variable, the expected choice is bf16 where the CPU supports it,
    // else fp32; int8 is never expected here.
    const Precision cpuChoice =
        precisionSupported(Precision::Bf16) ? Precision::Bf16 : Precision::Fp32;
    const struct {
        Precision option;
        const char* env;
        Precision expected;
    } cases[] = {
        {Precision::Auto, nullptr, cpuChoice},
        {Precision::Auto, "auto", cpuChoice},
        {Precision::Auto, "FP32", Precision::Fp32},
        {Precision::Fp32, "bf16", Precision::Fp32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        Status st;
        auto model = load(c.option, c.env, &st);
        ASSERT_NE(model, nullptr) << st.message;
        EXPECT_EQ(model->info().precision, c.expected);
        // These loads read the fp32 file, so weights are packed at load exactly when the chosen
        // precision is not fp32.
        EXPECT_EQ(model->info().packedBytes == 0, c.expected == Precision::Fp32);
    }
    Status st;
    // An unknown name fails with InvalidArgument, and the message quotes the name it was given.
    EXPECT_EQ(load(Precision::Auto, "fp16", &st), nullptr);
    EXPECT_EQ(st.code, ErrorCode::InvalidArgument);
    EXPECT_NE(st.message.find("fp16"), std::string::npos) << st.message;
    if (before) {
        ::setenv("PARAKEET_PRECISION", saved.c_str(), 1);
    } else {
        ::unsetenv("PARAKEET_PRECISION");
    }
}

// Rewrites part of a copy of the converted model file.
std::string patchedCopy(const std::string& from,
                        const std::string& to,
                        const std::function<void(std::string&)>& patch) {
    // Reads the whole file into memory, lets patch edit the bytes, then writes them to `to` and
    // returns it. Every case uses the same target path, so each one overwrites the last.
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    patch(bytes);
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
}

// The table entry of tensor `name`: dtype, layout, rank, then the dimensions, offset and bytes.
std::size_t entryOf(const std::string& bytes, const std::string& name) {
    // Each name in the tensor table is preceded by its length as a 2-byte value in host byte
    // order. The search is for that prefix plus the name, and the result is the offset just past
    // the name. Example: the 45-character ff1 name gives its match position plus 47, the dtype
    // byte.
    std::uint16_t length = static_cast<std::uint16_t>(name.size());
    std::string key(reinterpret_cast<const char*>(&length), 2);
    return bytes.find(key + name) + 2 + name.size();
}

void swapFirstTwoDimensions(std::string& b, const std::string& name) {
    // The dimensions start 3 bytes into the entry, after the dtype, layout and rank bytes, as
    // 8-byte integers. memcpy is used because these offsets need not be aligned.
    const std::size_t dims = entryOf(b, name) + 3;
    std::int64_t a, c;
    // Swapping the first two dimensions keeps the element count, so [256, 64] becomes [64, 256];
    // the size check still passes and only the shape check can catch it.
    std::memcpy(&a, &b[dims], 8);
    std::memcpy(&c, &b[dims + 8], 8);
    std::memcpy(&b[dims], &c, 8);
    std::memcpy(&b[dims + 8], &a, 8);
}

// A damaged or foreign file, fp32 or bf16, is refused with the cause, never loaded or crashed on.
TEST_F(Golden, LoadingRejectsFilesThatDoNotMatch) {
    // ff1's shape swaps into a same-size matrix, while the joint matrix's 46 rows are used for the
    // case where the row layout and the panel layout differ in size.
    const std::string ff1 = "encoder.layers.1.feed_forward1.linear1.weight"; // [256, 64]
    const std::string joint = "joint.joint_net.2.weight";                    // [46, 32]
    const struct {
        const char* name;
        bool bf16File;
        std::function<void(std::string&)> patch;
        ErrorCode code;
        // Each case names the file it damages, the patch, and the expected error code and message
        // fragment.
        const char* message;
    } cases[] = {
        {"newer format version",
         false,
         [](std::string& b) { b[8] = 3; },
         ErrorCode::Version,
         "format version 3"},
        {"format version 0",
         true,
         [](std::string& b) { b[8] = 0; },
         ErrorCode::Version,
         "format version 0"},
        {"truncated",
         false,
         [](std::string& b) { b.resize(b.size() - 100); },
         ErrorCode::Format,
         "truncated"},
        {"truncated bf16",
         true,
         [](std::string& b) { b.resize(b.size() - 64); },
         ErrorCode::Format,
         "truncated"},
        {"not a model file",
         false,
         [](std::string& b) { b.replace(0, 8, "NOTMODEL"); },
         ErrorCode::Format,
         "not a Parakeet model file"},
        {"missing tensor",
         false,
         [](std::string& b) {
             // The new name has the same length as the old one, so the table still parses and only
             // the lookup of the original name fails.
             const std::string name = "encoder.layers.1.norm_out.bias";
             b.replace(b.find(name), name.size(), "encoder.layers.1.norm_out.bia_");
         },
         ErrorCode::Mismatch,
         "lacks tensor 'encoder.layers.1.norm_out.bias'"},
        // 256 -> 255 would be caught by the size check: swap the dimensions instead.
        {"wrong shape",
         false,
         [&](std::string& b) { swapFirstTwoDimensions(b, ff1); },
         ErrorCode::Mismatch,
         "has shape [64,256], expected [256,64]"},
        {"wrong shape of bf16 panels (same size)",
         true,
         [&](std::string& b) { swapFirstTwoDimensions(b, ff1); },
         ErrorCode::Mismatch,
         "has shape [64,256], expected [256,64]"},
        {"unknown layout",
         true,
         [&](std::string& b) { b[entryOf(b, ff1) + 1] = 7; },
         ErrorCode::Format,
         "damaged tensor table"},
        {"panels that claim to be float32",
         true,
         [&](std::string& b) { b[entryOf(b, ff1)] = 0; },
         ErrorCode::Format,
         "wrong size for its type"},
        {"panels read as bf16 rows (same size)",
         true,
         [&](std::string& b) { b[entryOf(b, ff1) + 1] = 0; },
         ErrorCode::Mismatch,
         "is bfloat16, expected float32"},
        {"bf16 rows where panels need padding",
         true,
         [&](std::string& b) { b[entryOf(b, joint) + 1] = 0; },
         ErrorCode::Format,
         "wrong size for its type"},
        {"a bias stored as panels",
         true,
         [](std::string& b) {
             // Both the dtype byte and the layout byte of a bias entry are overwritten, so that a
             // plain vector is described as a panel matrix.
             const std::size_t e = entryOf(b, "encoder.layers.0.norm_out.bias");
             b[e] = 5;
             b[e + 1] = 1;
         },
         ErrorCode::Format,
         "wrong size for its type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases marked bf16File damage the default bf16 file; the rest damage the fp32 file.
        const std::string path = patchedCopy(
            c.bf16File ? s_bf16Path : s_modelPath, (s_dir / "patched.parakeet").string(), c.patch);
        Status st;
        // Default LoadOptions are used, so the refusal must come from reading the file, whatever
        // precision is chosen.
        auto model = Model::load(path, {}, &st);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(st.code, c.code);
        EXPECT_FALSE(st.message.empty());
        EXPECT_NE(st.message.find(c.message), std::string::npos) << st.message;
    }
    Status st;
    // A path that does not exist fails with Io rather than Format.
    EXPECT_EQ(Model::load((s_dir / "absent.parakeet").string(), {}, &st), nullptr);
    EXPECT_EQ(st.code, ErrorCode::Io);
}

// The bf16 file holds the weight matrices the way the bf16 kernel reads them: loaded for bf16 it
// is used as mapped and computes bit for bit what the fp32 file packed at load computes; fp32 and
// int8 loads widen it (int8 then quantises the bf16 values) and keep NeMo's tokens, frames and
// durations within the bounds of the fp32 file.
TEST_F(Golden, Bf16WeightFileRunsEveryPrecision) {
    const auto x = audio();
    const auto expectedOut = test::transpose(golden("encoder_out"), 64, 30);
    // Weights stored as bf16 take half the bytes, so the bf16 file must be smaller.
    EXPECT_LT(std::filesystem::file_size(s_bf16Path), std::filesystem::file_size(s_modelPath));
    const struct {
        Precision precision;
        double encoderBound; // relative error against NeMo's encoder output
        bool inPlace;        // the file's panels are used as mapped
    } cases[] = {{Precision::Bf16, 0.01, true},
                 {Precision::Fp32, 0.01, false},
                 {Precision::Int8, 0.03, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(precisionName(c.precision));
        if (!precisionSupported(c.precision)) {
            std::printf("%s: not supported by this CPU, not checked\n", precisionName(c.precision));
            continue;
        }
        LoadOptions options;
        options.precision = c.precision;
        Status st;
        auto model = Model::load(s_bf16Path, options, &st);
        ASSERT_NE(model, nullptr) << st.message;
        EXPECT_EQ(model->info().weights, Weights::Bf16);
        EXPECT_EQ(model->info().formatVersion, 2);
        EXPECT_EQ(model->info().precision, c.precision);
        // Only a bf16 load uses the file's panels in place, without packing; fp32 and int8 widen
        // or quantise the weights at load.
        EXPECT_EQ(model->info().packedBytes == 0, c.inPlace);
        // Converting the weights does not change the number of parameters reported.
        EXPECT_EQ(model->info().parameterCount, s_model->info().parameterCount);

        const auto out = encoderOutput(*model, x);
        ASSERT_EQ(out.size(), expectedOut.size());
        EXPECT_LT(relativeError(out, expectedOut), c.encoderBound);
        std::printf("%s from bf16 weights: encoder output relative error %.5f\n",
                    precisionName(c.precision),
                    relativeError(out, expectedOut));
        // For the in-place case, the fp32 file is loaded at the same bf16 precision, and its
        // output must match byte for byte.
        if (c.inPlace) {
            auto packedAtLoad = Model::load(s_modelPath, options, &st);
            ASSERT_NE(packedAtLoad, nullptr) << st.message;
            const auto reference = encoderOutput(*packedAtLoad, x);
            ASSERT_EQ(reference.size(), out.size());
            EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0);
        }

        // Decoding is checked on two threads here; the single-thread and three-thread runs are
        // covered by the fp32 file tests.
        expectNemoTranscript(*model, 2);
    }
}

// Files of the previous format version still load (they hold fp32 weights) unless the caller
// asks for a current file with given weights, which the app does to convert outdated files again.
TEST_F(Golden, OlderOrOtherFilesAreRefusedOnlyWhenACurrentFileIsRequired) {
    const std::string v1 = (s_dir / "tiny-v1.parakeet").string();
    // Writes a format-version-1 copy of the fp32 file to load next to the current files.
    ASSERT_TRUE(test::writeVersion1Copy(s_modelPath, v1));
    const struct {
        const char* name;
        std::string path;
        std::optional<Weights> required;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"version 1, anything", v1, std::nullopt, ErrorCode::Ok, ""},
        {"version 1, fp32 required", v1, Weights::Fp32, ErrorCode::Version, "format version 1"},
        {"fp32, fp32 required", s_modelPath, Weights::Fp32, ErrorCode::Ok, ""},
        {"fp32, bf16 required", s_modelPath, Weights::Bf16, ErrorCode::Version, "holds fp32"},
        {"bf16, fp32 required", s_bf16Path, Weights::Fp32, ErrorCode::Version, "holds bf16"},
        {"bf16, bf16 required", s_bf16Path, Weights::Bf16, ErrorCode::Ok, ""},
    };
    const auto x = audio();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions options;
        options.precision = Precision::Fp32;
        options.requireWeights = c.required;
        Status st;
        auto model = Model::load(c.path, options, &st);
        EXPECT_EQ(st.code, c.code) << st.message;
        // std::string::find("") returns 0, so an empty expected message matches any status message
        // in the Ok cases.
        EXPECT_NE(st.message.find(c.message), std::string::npos) << st.message;
        // In an error case the load must return null, and nothing more is checked.
        if (c.code != ErrorCode::Ok || !model) {
            EXPECT_EQ(model, nullptr);
            continue;
        }
        if (c.path == v1) {
            EXPECT_EQ(model->info().formatVersion, 1);
            // A version-1 file must give the same encoder output as the current fp32 file, float
            // for float.
            EXPECT_EQ(encoderOutput(*model, x), encoderOutput(*s_model, x));
        }
    }
}

TEST_F(Golden, ConverterRejectsArchivesItCannotUse) {
    const std::string notNemo = (s_dir / "plain.nemo").string();
    // A text file given a .nemo name is the input the converter must refuse.
    std::ofstream(notNemo) << "this is not a tar archive";
    Status st = convertNemo(notNemo, (s_dir / "out.parakeet").string(), {});
    EXPECT_FALSE(st.ok());
    // A failed conversion must leave no output file.
    EXPECT_FALSE(std::filesystem::exists(s_dir / "out.parakeet"));
    // No file in the directory may contain "out.parakeet" in its name, so a partial file under
    // another suffix also fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(s_dir)) {
        EXPECT_EQ(entry.path().filename().string().find("out.parakeet"), std::string::npos)
            << entry.path();
    }
}

} // namespace
} // namespace parakeet
