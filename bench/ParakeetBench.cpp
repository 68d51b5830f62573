// Speed and memory of the Parakeet engine with the real v3 shapes (random weights):
//   parakeet-bench --model FILE [--seconds 10] [--repeat 3] [--chunk S --left S --right S]
//                  [--threads N] [--offline-only | --stream-only] [--presets] [--realtime]
//                  [--precision fp32|bf16|int8|auto] [--accuracy] [--weights fp32|bf16|preferred]
//                  [--compare-load FILE2]
// --accuracy compares bf16 and int8 with fp32 on the same weights instead: the encoder output's
// relative error over 10 s and the share of identical tokens over --seconds of audio (use 60).
// --presets measures several streaming presets; --threads N measures only N threads (offline and
// streaming) instead of 1 and 2 offline, 2 streaming; --realtime feeds the stream at the pace of
// speech (100 ms pieces) instead of as fast as the engine takes it. Writes FILE first if it does
// not exist, with the large weight matrices as --weights says (fp32 by default, or bf16 panels;
// preferred: what the app converts to on this CPU).
// --compare-load loads FILE (written fp32 if missing) and FILE2 (written bf16 if missing)
// alternately, --repeat rounds, with --precision: load time, CPU time, resident memory loaded
// and after the release. Otherwise prints load time, RTF at 1 and 2 threads, peak RSS and the
// streaming session's compute per audio second and its final-text latency.

#include "Engine.h"
#include "ModelFile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <parakeet/parakeet.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using parakeet::detail::DType;
using parakeet::detail::TensorEntry;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process (all threads): unlike wall time it does not grow when other
// programs compete for the cores.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double peakRssMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double currentRssMiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Anonymous (heap) versus file-backed (mapped weights) resident memory.
std::string rssBreakdown() {
    FILE* f = std::fopen("/proc/self/status", "r");
    std::string out;
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "RssAnon:", 8) == 0 || std::strncmp(line, "RssFile:", 8) == 0) {
            std::string l = line;
            l.erase(l.find_last_not_of("\n") + 1);
            out += (out.empty() ? "" : ", ") + l;
        }
    }
    if (f) {
        std::fclose(f);
    }
    return out;
}

// parakeet-tdt-0.6b-v3 shapes.
constexpr int kMels = 128, kC = 256, kD = 1024, kLayers = 24, kHeads = 8, kFf = 4096, kK = 9;
constexpr int kP = 640, kJ = 640, kV = 8192, kDur = 5;

struct Spec {
    std::string name;
    std::vector<std::int64_t> shape;
    enum Init { Weight, Gain, Zero, Var, Window, Mel, Joint } init;
};

std::vector<Spec> specs() {
    std::vector<Spec> s;
    s.push_back({"preprocessor.featurizer.window", {400}, Spec::Window});
    s.push_back({"preprocessor.featurizer.fb", {1, kMels, 257}, Spec::Mel});
    const std::string pe = "encoder.pre_encode.";
    s.push_back({pe + "conv.0.weight", {kC, 1, 3, 3}, Spec::Weight});
    s.push_back({pe + "conv.0.bias", {kC}, Spec::Zero});
    for (const char* n : {"conv.2.", "conv.5."}) {
        s.push_back({pe + n + "weight", {kC, 1, 3, 3}, Spec::Weight});
        s.push_back({pe + n + "bias", {kC}, Spec::Zero});
    }
    for (const char* n : {"conv.3.", "conv.6."}) {
        s.push_back({pe + n + "weight", {kC, kC, 1, 1}, Spec::Weight});
        s.push_back({pe + n + "bias", {kC}, Spec::Zero});
    }
    s.push_back({pe + "out.weight", {kD, kC * 16}, Spec::Weight});
    s.push_back({pe + "out.bias", {kD}, Spec::Zero});
    for (int l = 0; l < kLayers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        for (const char* n : {"norm_feed_forward1",
                              "norm_self_att",
                              "norm_conv",
                              "norm_feed_forward2",
                              "norm_out"}) {
            s.push_back({p + n + ".weight", {kD}, Spec::Gain});
            s.push_back({p + n + ".bias", {kD}, Spec::Zero});
        }
        for (const char* n : {"feed_forward1.", "feed_forward2."}) {
            s.push_back({p + n + "linear1.weight", {kFf, kD}, Spec::Weight});
            s.push_back({p + n + "linear2.weight", {kD, kFf}, Spec::Weight});
        }
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            s.push_back({p + "self_attn." + n + ".weight", {kD, kD}, Spec::Weight});
        }
        s.push_back({p + "self_attn.pos_bias_u", {kHeads, kD / kHeads}, Spec::Zero});
        s.push_back({p + "self_attn.pos_bias_v", {kHeads, kD / kHeads}, Spec::Zero});
        s.push_back({p + "conv.pointwise_conv1.weight", {2 * kD, kD, 1}, Spec::Weight});
        s.push_back({p + "conv.depthwise_conv.weight", {kD, 1, kK}, Spec::Weight});
        s.push_back({p + "conv.batch_norm.weight", {kD}, Spec::Gain});
        s.push_back({p + "conv.batch_norm.bias", {kD}, Spec::Zero});
        s.push_back({p + "conv.batch_norm.running_mean", {kD}, Spec::Zero});
        s.push_back({p + "conv.batch_norm.running_var", {kD}, Spec::Var});
        s.push_back({p + "conv.pointwise_conv2.weight", {kD, kD, 1}, Spec::Weight});
    }
    s.push_back({"decoder.prediction.embed.weight", {kV + 1, kP}, Spec::Weight});
    for (int l = 0; l < 2; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const std::string x = "_l" + std::to_string(l);
        s.push_back({p + "weight_ih" + x, {4 * kP, kP}, Spec::Weight});
        s.push_back({p + "weight_hh" + x, {4 * kP, kP}, Spec::Weight});
        s.push_back({p + "bias_ih" + x, {4 * kP}, Spec::Zero});
        s.push_back({p + "bias_hh" + x, {4 * kP}, Spec::Zero});
    }
    s.push_back({"joint.pred.weight", {kJ, kP}, Spec::Weight});
    s.push_back({"joint.pred.bias", {kJ}, Spec::Zero});
    s.push_back({"joint.enc.weight", {kJ, kD}, Spec::Weight});
    s.push_back({"joint.enc.bias", {kJ}, Spec::Zero});
    s.push_back({"joint.joint_net.2.weight", {kV + 1 + kDur, kJ}, Spec::Weight});
    s.push_back({"joint.joint_net.2.bias", {kV + 1 + kDur}, Spec::Joint});
    return s;
}

// The large weight matrices as fp32 rows or as bf16 panels (the same random values either way).
bool makeModel(const std::string& path, parakeet::Weights weights) {
    parakeet::detail::Metadata meta = {
        {"format", "parakeet-tdt"},
        {"source", "random weights, parakeet-tdt-0.6b-v3 shapes"},
        {"sample_rate", "16000"},
        {"win_length", "400"},
        {"hop_length", "160"},
        {"n_fft", "512"},
        {"preemph", "0.97"},
        {"log_zero_guard_value", "5.960464477539063e-08"},
        {"xscaling", "false"},
        {"durations", "0,1,2,3,4"},
        {"max_symbols", "10"},
    };
    std::string vocab;
    for (int k = 0; k < kV; ++k) {
        vocab += (k ? "\n" : "") + std::string(k % 3 == 0 ? "\xE2\x96\x81" : "") + "p" +
                 std::to_string(k);
    }
    meta.emplace_back("vocabulary", vocab);
    const auto list = specs();
    std::vector<TensorEntry> entries;
    for (const auto& s : list) {
        TensorEntry e;
        e.name = s.name;
        e.dtype = DType::F32;
        e.shape = s.shape;
        if (weights == parakeet::Weights::Bf16 && parakeet::detail::isLargeMatrix(s.name)) {
            e.dtype = DType::BF16;
            e.layout = parakeet::detail::Layout::Bf16Panels;
        }
        entries.push_back(e);
    }
    parakeet::detail::ModelFileWriter writer;
    if (auto st = writer.open(path, meta, entries); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.message.c_str());
        return false;
    }
    std::mt19937 rng(1234);
    std::vector<float> data;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const auto& s = list[k];
        data.resize(static_cast<std::size_t>(entries[k].numel()));
        const std::int64_t fanIn = s.shape.size() > 1 ? entries[k].numel() / s.shape[0] : 1;
        std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(fanIn)));
        for (std::size_t i = 0; i < data.size(); ++i) {
            switch (s.init) {
            case Spec::Weight:
                data[i] = normal(rng);
                break;
            case Spec::Gain:
                data[i] = 1.0f;
                break;
            case Spec::Zero:
                data[i] = 0.0f;
                break;
            case Spec::Var:
                data[i] = 1.0f;
                break;
            case Spec::Window:
                data[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / 399.0f);
                break;
            case Spec::Mel:
                data[i] = (i % 257) / 2 == (i / 257) ? 0.01f : 0.0f;
                break;
            case Spec::Joint:
                // Blank favoured and duration 1 favoured. The random encoder's output hardly
                // varies, so one token still wins on every frame: 12.5 tokens per second, about
                // three times the token rate of speech, which makes the decoder figure an upper
                // bound.
                data[i] = i == static_cast<std::size_t>(kV)  ? 3.0f
                          : i > static_cast<std::size_t>(kV) ? (i == kV + 2 ? 1.0f : 0.0f)
                                                             : 0.0f;
                break;
            }
        }
        if (entries[k].layout == parakeet::detail::Layout::Bf16Panels) {
            const auto n = static_cast<int>(s.shape[0]);
            const auto cols = static_cast<int>(entries[k].numel() / s.shape[0]);
            std::vector<std::uint8_t> panels(parakeet::detail::bf16PanelBytes(n, cols));
            parakeet::detail::packBf16Panels(data.data(), n, cols, panels.data());
            if (auto st = writer.write(entries[k], 0, panels.data(), panels.size()); !st.ok()) {
                std::fprintf(stderr, "%s\n", st.message.c_str());
                return false;
            }
            continue;
        }
        if (auto st = writer.write(entries[k], 0, data.data(), data.size() * 4); !st.ok()) {
            std::fprintf(stderr, "%s\n", st.message.c_str());
            return false;
        }
    }
    return writer.commit().ok();
}

std::vector<float> speechLikeAudio(double seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const std::size_t n = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> x(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / 16000;
        const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        x[k] = static_cast<float>(0.2 * std::sin(2 * M_PI * f0 * t) *
                                      (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                  0.05 * std::sin(2 * M_PI * 3 * f0 * t)) +
               noise(rng);
    }
    return x;
}

} // namespace

// Encoder output of the first `seconds` of `audio`, [frames, d_model].
std::vector<float> encoderOutput(const parakeet::Model& model,
                                 const std::vector<float>& audio,
                                 double seconds,
                                 int threads) {
    const std::size_t n = std::min(audio.size(), static_cast<std::size_t>(seconds * 16000));
    parakeet::detail::ThreadPool pool(threads);
    parakeet::detail::Frontend fe(model.impl(), n, &pool);
    const int frames = fe.compute(audio.data(), n);
    parakeet::detail::Encoder enc(model.impl(), frames, &pool);
    const int T = enc.compute(fe.features(), frames, nullptr);
    return {enc.output(), enc.output() + static_cast<std::size_t>(T) * model.info().dModel};
}

// Length of the longest common subsequence of two token sequences (id and frame must match).
std::size_t commonTokens(const std::vector<parakeet::Token>& a,
                         const std::vector<parakeet::Token>& b) {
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

// Reduced precisions against fp32 on the same weights: the encoder output's relative error over
// 10 s and the share of identical tokens (same id at the same frame, in order) over `seconds`.
int accuracy(const std::string& modelPath, double seconds, int threads) {
    const auto audio = speechLikeAudio(seconds);
    parakeet::Status st;
    parakeet::LoadOptions fp32Options;
    fp32Options.precision = parakeet::Precision::Fp32;
    auto reference = parakeet::Model::load(modelPath, fp32Options, &st);
    if (!reference) {
        std::fprintf(stderr, "%s\n", st.message.c_str());
        return 3;
    }
    auto params = parakeet::defaultParams();
    params.threads = threads;
    const auto transcribe = [&](const parakeet::Model& model, parakeet::Transcript* out) {
        auto session = parakeet::Session::create(model, params, &st);
        return session && session->transcribe(audio.data(), audio.size(), 16000, out).ok();
    };
    parakeet::Transcript ref;
    if (!transcribe(*reference, &ref)) {
        std::fprintf(stderr, "fp32 transcription failed\n");
        return 1;
    }
    const auto refOut = encoderOutput(*reference, audio, 10.0, threads);
    for (const auto precision : {parakeet::Precision::Bf16, parakeet::Precision::Int8}) {
        if (!parakeet::precisionSupported(precision)) {
            std::printf("accuracy %s: not supported by this CPU\n",
                        parakeet::precisionName(precision));
            continue;
        }
        parakeet::LoadOptions options;
        options.precision = precision;
        auto model = parakeet::Model::load(modelPath, options, &st);
        parakeet::Transcript t;
        if (!model || !transcribe(*model, &t)) {
            std::fprintf(stderr, "%s transcription failed\n", parakeet::precisionName(precision));
            return 1;
        }
        const auto out = encoderOutput(*model, audio, 10.0, threads);
        double diff = 0, norm = 0;
        for (std::size_t k = 0; k < refOut.size() && k < out.size(); ++k) {
            diff += (static_cast<double>(out[k]) - refOut[k]) * (out[k] - refOut[k]);
            norm += static_cast<double>(refOut[k]) * refOut[k];
        }
        const std::size_t common = commonTokens(ref.tokens, t.tokens);
        std::printf("accuracy %s vs fp32: encoder output relative error %.4f (10 s); identical "
                    "tokens %.1f %% (%zu of %zu fp32 / %zu %s tokens, %.0f s)\n",
                    parakeet::precisionName(precision),
                    std::sqrt(diff / norm),
                    100.0 * static_cast<double>(common) /
                        static_cast<double>(
                            std::max<std::size_t>(1, std::max(ref.tokens.size(), t.tokens.size()))),
                    common,
                    ref.tokens.size(),
                    t.tokens.size(),
                    parakeet::precisionName(precision),
                    seconds);
    }
    return 0;
}

struct Rss {
    double anon = 0, file = 0; // MiB
};

Rss rss() {
    Rss r;
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        long kib = 0;
        if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) {
            r.anon = static_cast<double>(kib) / 1024.0;
        } else if (std::sscanf(line, "RssFile: %ld kB", &kib) == 1) {
            r.file = static_cast<double>(kib) / 1024.0;
        }
    }
    if (f) {
        std::fclose(f);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One process's figures for compareLoads().
struct LoadFigures {
    double load = 0, cpu = 0;         // first load: wall and CPU seconds
    double rssLoaded = 0, anon = 0;   // RSS and its anonymous part, loaded + 1 s transcribed
    double rssReleased = 0;           // after the release
    double reload = 0, reloadCpu = 0; // loading again, as after an idle release
    double firstPass = 0, firstPassAgain = 0; // the 1 s transcription after each load
    double rssReleasedAgain = 0;              // after the second release
    double peak = 0;                          // peak RSS of the first load and transcription
    double fileMiB = 0, packedMiB = 0;
    int formatVersion = 0;
    parakeet::Weights weights = parakeet::Weights::Fp32;
    parakeet::Precision precision = parakeet::Precision::Fp32;
    bool ok = false;
};

// In a process of its own (so that neither file inherits the other's heap): load, transcribe a
// second of audio (every weight read once), release, load again and release again.
LoadFigures measureLoads(const std::string& path, const parakeet::LoadOptions& options) {
    LoadFigures f;
    const auto audio = speechLikeAudio(1.0);
    auto params = parakeet::defaultParams();
    params.threads = 2;
    const auto cycle = [&](double* wall, double* cpu, Rss* loaded, double* pass) {
        parakeet::Status st;
        const double t0 = now(), c0 = cpuSeconds();
        auto model = parakeet::Model::load(path, options, &st);
        *wall = now() - t0;
        *cpu = cpuSeconds() - c0;
        if (!model) {
            std::fprintf(stderr, "%s\n", st.message.c_str());
            return false;
        }
        auto session = parakeet::Session::create(*model, params, &st);
        parakeet::Transcript t;
        const double t1 = now();
        if (!session || !session->transcribe(audio.data(), audio.size(), 16000, &t).ok()) {
            return false;
        }
        *pass = now() - t1;
        session.reset();
        *loaded = rss();
        f.fileMiB = static_cast<double>(model->info().fileBytes) / (1 << 20);
        f.packedMiB = static_cast<double>(model->info().packedBytes) / (1 << 20);
        f.formatVersion = model->info().formatVersion;
        f.weights = model->info().weights;
        f.precision = model->info().precision;
        return true;
    };
    Rss loaded, again;
    if (!cycle(&f.load, &f.cpu, &loaded, &f.firstPass)) {
        return f;
    }
    f.rssLoaded = loaded.anon + loaded.file;
    f.anon = loaded.anon;
    f.peak = peakRssMiB();
    f.rssReleased = rss().anon + rss().file;
    if (!cycle(&f.reload, &f.reloadCpu, &again, &f.firstPassAgain)) {
        return f;
    }
    f.rssReleasedAgain = rss().anon + rss().file;
    f.ok = true;
    return f;
}

// The files loaded again and again, alternately, each time in a new process (the files stay in
// the page cache, as for the app's reload after an idle release); medians of `rounds` after a
// warm-up round.
int compareLoads(const std::vector<std::string>& paths,
                 const parakeet::LoadOptions& options,
                 int rounds) {
    std::vector<std::vector<LoadFigures>> results(paths.size());
    for (int r = 0; r < rounds + 1; ++r) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            int pipeFds[2];
            if (::pipe(pipeFds) != 0) {
                return 1;
            }
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipeFds[0]);
                const LoadFigures f = measureLoads(paths[p], options);
                const bool written = ::write(pipeFds[1], &f, sizeof f) == sizeof f;
                ::_exit(written && f.ok ? 0 : 1);
            }
            ::close(pipeFds[1]);
            LoadFigures f;
            const bool read = ::read(pipeFds[0], &f, sizeof f) == sizeof f;
            ::close(pipeFds[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!read || !f.ok) {
                std::fprintf(stderr, "measuring %s failed\n", paths[p].c_str());
                return 3;
            }
            if (r > 0) {
                results[p].push_back(f);
            }
        }
    }
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const auto& runs = results[p];
        const auto med = [&](double LoadFigures::*field) {
            std::vector<double> v;
            for (const auto& f : runs) {
                v.push_back(f.*field);
            }
            return median(v);
        };
        const LoadFigures& any = runs.front();
        std::printf("%s: %s weights (format version %d), %s arithmetic; file %.1f MiB, %.1f MiB "
                    "held beside it; load %.3f s (CPU %.3f s), again after the release %.3f s "
                    "(CPU %.3f s); first 1 s transcription %.3f s, after the reload %.3f s; RSS "
                    "loaded + 1 s transcribed %.1f MiB (%.1f anon, peak %.1f); after the "
                    "release %.1f MiB, after the second %.1f MiB; medians of %d alternating "
                    "processes\n",
                    paths[p].c_str(),
                    parakeet::weightsName(any.weights),
                    any.formatVersion,
                    parakeet::precisionName(any.precision),
                    any.fileMiB,
                    any.packedMiB,
                    med(&LoadFigures::load),
                    med(&LoadFigures::cpu),
                    med(&LoadFigures::reload),
                    med(&LoadFigures::reloadCpu),
                    med(&LoadFigures::firstPass),
                    med(&LoadFigures::firstPassAgain),
                    med(&LoadFigures::rssLoaded),
                    med(&LoadFigures::anon),
                    med(&LoadFigures::peak),
                    med(&LoadFigures::rssReleased),
                    med(&LoadFigures::rssReleasedAgain),
                    rounds);
    }
    return 0;
}

int main(int argc, char** argv) {
    std::string modelPath;
    double seconds = 10;
    int repeat = 3;
    bool sweep = false;
    bool offline = true, streaming = true, realtime = false, accuracyOnly = false;
    int onlyThreads = 0;
    parakeet::Params params = parakeet::defaultParams();
    parakeet::LoadOptions loadOptions;
    parakeet::Weights weights = parakeet::Weights::Fp32;
    std::string compareWith;
    for (int k = 1; k < argc; k += 2) {
        const std::string a = argv[k];
        if (a == "--accuracy") {
            accuracyOnly = true;
            --k;
            continue;
        }
        if (a == "--presets" || a == "--offline-only" || a == "--stream-only" ||
            a == "--realtime") {
            sweep = sweep || a == "--presets";
            realtime = realtime || a == "--realtime";
            if (a == "--realtime") {
                --k;
                continue;
            }
            streaming = a != "--offline-only";
            offline = a != "--stream-only";
            --k;
            continue;
        }
        if (k + 1 >= argc) {
            break;
        }
        if (a == "--model") {
            modelPath = argv[k + 1];
        } else if (a == "--seconds") {
            seconds = std::atof(argv[k + 1]);
        } else if (a == "--repeat") {
            repeat = std::max(1, std::atoi(argv[k + 1]));
        } else if (a == "--threads") {
            onlyThreads = std::max(1, std::atoi(argv[k + 1]));
        } else if (a == "--precision") {
            if (!parakeet::parsePrecision(argv[k + 1], &loadOptions.precision)) {
                std::fprintf(stderr, "unknown precision '%s'\n", argv[k + 1]);
                return 2;
            }
        } else if (a == "--weights") {
            if (std::string_view(argv[k + 1]) == "preferred") {
                weights = parakeet::preferredWeights();
            } else if (!parakeet::parseWeights(argv[k + 1], &weights)) {
                std::fprintf(stderr, "unknown weights '%s'\n", argv[k + 1]);
                return 2;
            }
        } else if (a == "--compare-load") {
            compareWith = argv[k + 1];
        } else if (a == "--chunk") {
            params.chunkSeconds = std::strtof(argv[k + 1], nullptr);
        } else if (a == "--left") {
            params.leftContextSeconds = std::strtof(argv[k + 1], nullptr);
        } else if (a == "--right") {
            params.rightContextSeconds = std::strtof(argv[k + 1], nullptr);
        }
    }
    if (modelPath.empty()) {
        std::fprintf(stderr,
                     "usage: parakeet-bench --model FILE [--seconds S] [--repeat N] [--chunk S] "
                     "[--left S] [--right S] [--threads N] [--offline-only | --stream-only] "
                     "[--presets] [--realtime] [--precision fp32|bf16|int8|auto] [--accuracy] "
                     "[--weights fp32|bf16|preferred] [--compare-load FILE2]\n");
        return 1;
    }
    const auto make = [](const std::string& path, parakeet::Weights w) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::printf("writing random full-size model with %s weights to %s ...\n",
                    parakeet::weightsName(w),
                    path.c_str());
        const double t0 = now();
        if (!makeModel(path, w)) {
            return false;
        }
        std::printf("  written in %.1f s\n", now() - t0);
        return true;
    };
    if (!make(modelPath, weights)) {
        return 3;
    }
    if (!compareWith.empty()) {
        if (!make(compareWith, parakeet::Weights::Bf16)) {
            return 3;
        }
        return compareLoads({modelPath, compareWith}, loadOptions, repeat);
    }
    if (accuracyOnly) {
        return accuracy(modelPath, seconds, onlyThreads ? onlyThreads : 2);
    }
    const double rssBefore = currentRssMiB();
    parakeet::Status st;
    const double t0 = now(), c0 = cpuSeconds();
    auto model = parakeet::Model::load(modelPath, loadOptions, &st);
    const double loadSeconds = now() - t0, loadCpu = cpuSeconds() - c0;
    if (!model) {
        std::fprintf(stderr, "%s\n", st.message.c_str());
        return 3;
    }
    const auto& info = model->info();
    std::printf("model: %zu parameters, %.1f MiB file of %s weights, %s arithmetic (%.1f MiB "
                "packed; CPU: %s), load (map + check + pack) %.3f s (CPU %.3f s), RSS after load "
                "+%.1f MiB (%s)\n",
                info.parameterCount,
                static_cast<double>(info.fileBytes) / (1 << 20),
                parakeet::weightsName(info.weights),
                parakeet::precisionName(info.precision),
                static_cast<double>(info.packedBytes) / (1 << 20),
                parakeet::cpuFeatureSummary().c_str(),
                loadSeconds,
                loadCpu,
                currentRssMiB() - rssBefore,
                rssBreakdown().c_str());
    const auto audio = speechLikeAudio(seconds);
    std::vector<int> threadCounts = {1, 2};
    if (onlyThreads) {
        threadCounts = {onlyThreads};
    }
    if (!offline) {
        threadCounts.clear();
    }
    for (int threads : threadCounts) {
        params.threads = threads;
        auto session = parakeet::Session::create(*model, params, &st);
        if (!session) {
            std::fprintf(stderr, "%s\n", st.message.c_str());
            return 1;
        }
        std::vector<double> totals, enc, dec, feat, cpu;
        std::size_t tokens = 0;
        for (int r = 0; r < repeat + 1; ++r) {
            parakeet::Transcript t;
            const double t1 = now();
            const double c1 = cpuSeconds();
            if (!session->transcribe(audio.data(), audio.size(), 16000, &t).ok()) {
                return 10;
            }
            if (r == 0) {
                continue; // warm-up: page in the mapped weights
            }
            totals.push_back(now() - t1);
            cpu.push_back(cpuSeconds() - c1);
            enc.push_back(t.encoderSeconds);
            dec.push_back(t.decoderSeconds);
            feat.push_back(t.featureSeconds);
            tokens = t.tokens.size();
        }
        std::printf("offline %.0f s audio, %d thread%s: total %.3f s (RTF %.4f) = features %.3f + "
                    "encoder %.3f "
                    "(RTF %.4f) + decoder %.3f s, %zu tokens; CPU time %.3f s; fastest pass "
                    "%.3f s\n",
                    seconds,
                    threads,
                    threads > 1 ? "s" : "",
                    median(totals),
                    median(totals) / seconds,
                    median(feat),
                    median(enc),
                    median(enc) / seconds,
                    median(dec),
                    tokens,
                    median(cpu),
                    *std::min_element(totals.begin(), totals.end()));
    }
    // Streaming at 2 threads: 100 ms pieces, as fast as the engine takes them.
    params.threads = onlyThreads ? onlyThreads : 2;
    std::vector<std::array<float, 3>> presets = {
        {params.chunkSeconds, params.leftContextSeconds, params.rightContextSeconds}};
    if (!streaming) {
        presets.clear();
    }
    if (sweep && streaming) {
        presets = {{0.64f, 1.6f, 0.64f},
                   {0.8f, 2.4f, 0.8f},
                   {1.2f, 2.4f, 0.8f},
                   {1.2f, 3.2f, 1.2f},
                   {1.6f, 4.0f, 1.6f},
                   {2.0f, 8.0f, 2.0f}};
    }
    for (const auto& preset : presets) {
        params.chunkSeconds = preset[0];
        params.leftContextSeconds = preset[1];
        params.rightContextSeconds = preset[2];
        auto session = parakeet::Session::create(*model, params, &st);
        if (!session) {
            std::fprintf(stderr, "%s\n", st.message.c_str());
            return 1;
        }
        const std::size_t piece = 1600;
        const double t1 = now();
        const double c1 = cpuSeconds();
        int updates = 0;
        for (std::size_t k = 0; k < audio.size(); k += piece) {
            if (realtime) {
                // The piece is due when its last sample has been spoken.
                const double due = t1 + static_cast<double>(k + piece) / 16000.0;
                while (now() < due) {
                    std::this_thread::sleep_for(std::chrono::duration<double>(due - now()));
                }
            }
            if (!session
                     ->feed(audio.data() + k,
                            std::min(piece, audio.size() - k),
                            16000,
                            1,
                            [&](const parakeet::Update&) { ++updates; })
                     .ok()) {
                return 10;
            }
        }
        const double t2 = now();
        std::string text;
        if (!session->finish(&text).ok()) {
            return 10;
        }
        const double t3 = now();
        const double streamCpu = cpuSeconds() - c1;
        if (realtime) {
            std::printf("streaming in real time, chunk %.2f s, left %.2f s, right %.2f s, %d "
                        "threads: compute %.3f s per audio second (CPU %.3f s = %.0f%% of 2 "
                        "cores), %d updates, final text %.3f s after the last audio\n",
                        params.chunkSeconds,
                        params.leftContextSeconds,
                        params.rightContextSeconds,
                        params.threads,
                        session->streamingComputeSeconds() / seconds,
                        streamCpu / seconds,
                        50.0 * streamCpu / seconds,
                        updates,
                        t3 - t2);
            continue;
        }
        std::printf("streaming chunk %.2f s, left %.2f s, right %.2f s, %d threads: compute %.3f s "
                    "per audio second "
                    "(CPU %.3f s per audio second = %.0f%% of 2 cores), %d updates, final text "
                    "%.3f s after the "
                    "last audio\n",
                    params.chunkSeconds,
                    params.leftContextSeconds,
                    params.rightContextSeconds,
                    params.threads,
                    (t3 - t1) / seconds,
                    streamCpu / seconds,
                    50.0 * streamCpu / seconds,
                    updates,
                    t3 - t2);
    }
    std::printf("peak RSS %.1f MiB (weights are mapped: %.1f MiB file); now %s\n",
                peakRssMiB(),
                static_cast<double>(info.fileBytes) / (1 << 20),
                rssBreakdown().c_str());
    // What an idle release leaves: the process without the model (sessions are gone already).
    model.reset();
    std::printf(
        "after releasing the model: RSS %.1f MiB (%s)\n", currentRssMiB(), rssBreakdown().c_str());
    return 0;
}
