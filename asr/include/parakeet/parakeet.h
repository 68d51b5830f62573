#pragma once

// Parakeet TDT speech recognition: a FastConformer encoder with a token-and-duration transducer,
// run on the CPU with OpenBLAS. Plain C++20, no exceptions across this interface: every fallible
// call returns a Status (or an empty pointer plus a Status) that says what went wrong.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parakeet {

enum class LogLevel { Debug, Info, Warning, Error };

// Receives every message the library has to say; the library itself never prints.
using LogCallback = std::function<void(LogLevel, const std::string&)>;

enum class ErrorCode {
    Ok,
    InvalidArgument, // bad input from the caller (empty path, sample rate 0, ...)
    Io,              // a file could not be opened, read, written or mapped
    Format,          // a file is not what it claims to be (bad archive, pickle, header, ...)
    Version,         // a model file written by another format version
    Mismatch,        // a model file whose tensors do not fit together (names, shapes)
    Cancelled,       // stopped by cancel() or by a progress callback
    Internal,
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    bool ok() const { return code == ErrorCode::Ok; }
    static Status error(ErrorCode code, std::string message) { return {code, std::move(message)}; }
};

// Arithmetic of the large weight matrices. fp32 is exact (OpenBLAS); bf16 rounds weights and
// activations to bfloat16 (AVX512-BF16, fp32 sums); int8 quantises weights per output channel and
// activations per row (AVX512-VNNI, int32 sums). Auto takes PARAKEET_PRECISION from the
// environment when set, else bf16 where the CPU has it, else fp32.
enum class Precision { Auto, Fp32, Bf16, Int8 };

// How a model file stores its large weight matrices: fp32 as in the checkpoint, or bf16 already
// in the bf16 kernel's layout (rounded to nearest even: half the size, used in place by bf16
// loads; fp32 loads widen them, int8 loads quantise the widened values).
enum class Weights { Fp32, Bf16 };

// "fp32" or "bf16".
const char* weightsName(Weights weights);
// False for a name that is neither.
bool parseWeights(const std::string& name, Weights* out);
// The weights a model file for this CPU should hold: bf16 where it has AVX512-BF16 (the bf16
// precision then runs on the file as it is), fp32 otherwise.
Weights preferredWeights();

// Dimensions of a loaded model, read from its tensors.
struct ModelInfo {
    int sampleRate = 16000;
    int melBins = 0;
    int subsamplingChannels = 0;
    int dModel = 0;
    int layers = 0;
    int heads = 0;
    int ffDim = 0;
    int convKernel = 0;
    int predHidden = 0;
    int jointHidden = 0;
    int vocabSize = 0; // tokens without the blank; blank id == vocabSize
    std::vector<int> durations;
    int maxSymbolsPerFrame = 10;
    std::size_t parameterCount = 0;
    std::size_t fileBytes = 0;
    Precision precision = Precision::Fp32; // what the loaded weights run in
    std::size_t packedBytes = 0;           // weights held in memory beside the mapped file
    int formatVersion = 0;                 // of the model file
    Weights weights = Weights::Fp32;       // as the model file stores the large matrices
};

struct LoadOptions {
    LogCallback log;
    // Called with a fraction in [0, 1]; returning false stops the load (ErrorCode::Cancelled).
    std::function<bool(float)> progress;
    // A precision the CPU cannot run is an error (InvalidArgument), never a silent fallback.
    Precision precision = Precision::Auto;
    // When set, only a file of the current format version holding these weights is loaded;
    // any other is refused with ErrorCode::Version (converting the .nemo again makes it).
    std::optional<Weights> requireWeights;
};

// "fp32", "bf16", "int8" or "auto".
const char* precisionName(Precision precision);
// False for a name that is none of those.
bool parsePrecision(const std::string& name, Precision* out);
// Whether this CPU runs `precision` (Auto and Fp32 always).
bool precisionSupported(Precision precision);
// The CPU's features that matter for the precisions, e.g. "avx512f avx512_bf16 avx512_vnni".
std::string cpuFeatureSummary();

// Immutable weights, memory-mapped from the engine's model file (no copy). One Model can serve
// any number of Sessions on different threads.
class Model {
public:
    static std::unique_ptr<Model>
    load(const std::string& path, const LoadOptions& options, Status* status);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelInfo& info() const;
    // Token id -> SentencePiece piece ("▁" marks a word start).
    const std::vector<std::string>& vocabulary() const;

    struct Impl;
    const Impl& impl() const { return *m_impl; }

private:
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

struct ConvertOptions {
    LogCallback log;
    std::function<bool(float)> progress;
    // How the large weight matrices are written (every other tensor stays as the checkpoint
    // has it). fp32 keeps the checkpoint's values exactly.
    Weights weights = Weights::Bf16;
};

// Reads an official `.nemo` checkpoint (tar holding model_config.yaml, model_weights.ckpt and the
// tokenizer files) and writes the engine's model file.
Status
convertNemo(const std::string& nemoPath, const std::string& outPath, const ConvertOptions& options);

struct Params {
    int threads = 2; // compute threads of this session (the caller plus threads - 1 workers)

    // Streaming: each step re-encodes [left | chunk | right] of audio and keeps the chunk's
    // frames. Values are rounded to whole encoder frames (80 ms).
    float chunkSeconds = 1.2f;
    float leftContextSeconds = 2.4f;
    float rightContextSeconds = 0.8f;

    // Offline transcribe() encodes up to this much audio in one pass; longer input is handled
    // in streaming chunks.
    float maxOfflineSeconds = 40.0f;

    LogCallback log;
};

Params defaultParams();

struct Token {
    int id = 0;
    int frame = 0;    // encoder frame (80 ms each) from the start of the audio
    int duration = 0; // predicted duration in frames
};

struct Transcript {
    std::string text;
    std::vector<Token> tokens;
    double audioSeconds = 0;
    double featureSeconds = 0; // wall time of the log-mel frontend
    double encoderSeconds = 0; // wall time of subsampling + conformer layers
    double decoderSeconds = 0; // wall time of prediction net + joint + greedy search
};

struct Update {
    std::string confirmed;   // final: will not change any more
    std::string unconfirmed; // tail decoded from right context, may still change
    bool operator==(const Update&) const = default;
};

// One recognition stream: decoder state plus every scratch buffer, sized at creation.
class Session {
public:
    static std::unique_ptr<Session>
    create(const Model& model, const Params& params, Status* status);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Appends interleaved float PCM (any sample rate, any channel count; channels are averaged)
    // and runs every chunk that has become complete. `onUpdate` (optional) sees each changed
    // (confirmed, unconfirmed) pair.
    Status feed(const float* samples,
                std::size_t frames,
                int sampleRate,
                int channels = 1,
                const std::function<void(const Update&)>& onUpdate = {});
    const Update& lastUpdate() const;

    // Decodes what is left and returns the whole text; the session is then reset for reuse.
    // What is left after the last whole chunk is decoded in one window that needs no right
    // context, with the left context shortened where the rest is long (see the README).
    Status finish(std::string* text);

    // Any thread: finish() comes next. A chunk being computed stops at its next layer and later
    // feed() calls only store audio, so that finish() does not wait for chunks whose text it
    // would compute anyway.
    void prepareFinish();

    // Drops all audio and text. Safe to call from another thread while feed()/finish()/
    // transcribe() runs: the running call stops at the next layer and returns Cancelled.
    void cancel();

    // Whole-buffer recognition (mono, any sample rate). Does not touch the streaming state.
    Status transcribe(const float* samples, std::size_t count, int sampleRate, Transcript* out);

    // Seconds of encoder/decoder wall time spent by feed()/finish() since the last reset.
    double streamingComputeSeconds() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Turns token ids into text the way NeMo's BPE decoding does (word-start marks become spaces, no
// space before punctuation pieces).
std::string detokenize(const Model& model, const std::vector<int>& ids);

} // namespace parakeet
