// parakeet-cli: convert a .nemo checkpoint, or transcribe a WAV file and print timings.
//
//   parakeet-cli convert [--weights bf16|fp32] MODEL.nemo OUT.parakeet
//   parakeet-cli -m MODEL.parakeet [-t THREADS] [--stream] [--chunk S] [--left S] [--right S]
//                [--tokens] [-v] FILE.wav
//
// Exit codes: 1 usage, 2 input file, 3 model, 10 recognition.

#include "Wav.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <parakeet/parakeet.h>
#include <string>
#include <vector>

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int usage() {
    std::fprintf(
        stderr,
        "usage: parakeet-cli convert [--weights bf16|fp32] MODEL.nemo OUT.parakeet\n"
        "       parakeet-cli -m MODEL.parakeet [-t THREADS] [--stream] [--chunk S] [--left S]\n"
        "                    [--right S] [--precision fp32|bf16|int8|auto] [--tokens] [-v]\n"
        "                    FILE.wav\n");
    return 1;
}

// The weight matrices are written as bf16 panels unless --weights fp32 asks for the checkpoint's
// fp32 values (exact results, CPUs without AVX512-BF16).
int convert(int argc, char** argv) {
    parakeet::ConvertOptions options;
    std::vector<const char*> paths;
    for (int k = 2; k < argc; ++k) {
        if (std::strcmp(argv[k], "--weights") == 0 && k + 1 < argc) {
            if (!parakeet::parseWeights(argv[++k], &options.weights)) {
                std::fprintf(stderr, "error: unknown weights '%s'\n", argv[k]);
                return 1;
            }
        } else {
            paths.push_back(argv[k]);
        }
    }
    if (paths.size() != 2) {
        return usage();
    }
    options.log = [](parakeet::LogLevel, const std::string& m) {
        std::fprintf(stderr, "%s\n", m.c_str());
    };
    int lastPercent = -1;
    options.progress = [&](float f) {
        const int p = static_cast<int>(f * 100);
        if (p / 10 != lastPercent / 10) {
            std::fprintf(stderr, "converting: %d%%\n", p);
            lastPercent = p;
        }
        return true;
    };
    const double t0 = now();
    parakeet::Status st = parakeet::convertNemo(paths[0], paths[1], options);
    if (!st.ok()) {
        std::fprintf(stderr, "error: %s\n", st.message.c_str());
        return 3;
    }
    std::fprintf(stderr, "converted in %.2f s\n", now() - t0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "convert") == 0) {
        return convert(argc, argv);
    }
    std::string modelPath, wavPath;
    parakeet::Params params = parakeet::defaultParams();
    parakeet::LoadOptions loadOptions;
    bool stream = false, showTokens = false, verbose = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&]() -> const char* { return k + 1 < argc ? argv[++k] : nullptr; };
        const char* v = nullptr;
        if (a == "-m" && (v = value())) {
            modelPath = v;
        } else if (a == "-t" && (v = value())) {
            params.threads = std::atoi(v);
        } else if (a == "--chunk" && (v = value())) {
            params.chunkSeconds = std::strtof(v, nullptr);
        } else if (a == "--left" && (v = value())) {
            params.leftContextSeconds = std::strtof(v, nullptr);
        } else if (a == "--right" && (v = value())) {
            params.rightContextSeconds = std::strtof(v, nullptr);
        } else if (a == "--precision" && (v = value())) {
            if (!parakeet::parsePrecision(v, &loadOptions.precision)) {
                std::fprintf(stderr, "error: unknown precision '%s'\n", v);
                return 2;
            }
        } else if (a == "--stream") {
            stream = true;
        } else if (a == "--tokens") {
            showTokens = true;
        } else if (a == "-v") {
            verbose = true;
        } else if (!a.empty() && a[0] != '-' && wavPath.empty()) {
            wavPath = a;
        } else {
            return usage();
        }
    }
    if (modelPath.empty() || wavPath.empty()) {
        return usage();
    }
    parakeet::tools::Wav wav;
    std::string error;
    if (!parakeet::tools::readWav(wavPath, &wav, &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 2;
    }
    auto logger = [](parakeet::LogLevel, const std::string& m) {
        std::fprintf(stderr, "%s\n", m.c_str());
    };
    if (verbose) {
        loadOptions.log = logger;
        params.log = logger;
    }
    parakeet::Status st;
    const double t0 = now();
    auto model = parakeet::Model::load(modelPath, loadOptions, &st);
    if (!model) {
        std::fprintf(stderr, "error: %s\n", st.message.c_str());
        return 3;
    }
    const double loadSeconds = now() - t0;
    auto session = parakeet::Session::create(*model, params, &st);
    if (!session) {
        std::fprintf(stderr, "error: %s\n", st.message.c_str());
        return 1;
    }
    const std::size_t frames = wav.samples.size() / static_cast<std::size_t>(wav.channels);
    const double audioSeconds = static_cast<double>(frames) / wav.sampleRate;
    if (!stream) {
        std::vector<float> mono(frames);
        for (std::size_t k = 0; k < frames; ++k) {
            float sum = 0;
            for (int c = 0; c < wav.channels; ++c) {
                sum += wav.samples[k * wav.channels + c];
            }
            mono[k] = sum / wav.channels;
        }
        parakeet::Transcript t;
        const double t1 = now();
        st = session->transcribe(mono.data(), mono.size(), wav.sampleRate, &t);
        const double total = now() - t1;
        if (!st.ok()) {
            std::fprintf(stderr, "error: %s\n", st.message.c_str());
            return 10;
        }
        std::printf("%s\n", t.text.c_str());
        if (showTokens) {
            for (const auto& tok : t.tokens) {
                std::printf("%d\t%d\t%d\t%s\n",
                            tok.id,
                            tok.frame,
                            tok.duration,
                            model->vocabulary()[static_cast<std::size_t>(tok.id)].c_str());
            }
        }
        std::fprintf(stderr,
                     "load %.3f s, audio %.2f s, features %.3f s, encoder %.3f s, decoder %.3f s, "
                     "total %.3f s, "
                     "RTF %.4f (%d threads)\n",
                     loadSeconds,
                     audioSeconds,
                     t.featureSeconds,
                     t.encoderSeconds,
                     t.decoderSeconds,
                     total,
                     total / audioSeconds,
                     params.threads);
        return 0;
    }
    // Streaming: feed 100 ms pieces as fast as the engine takes them.
    const std::size_t piece = static_cast<std::size_t>(wav.sampleRate) / 10;
    const double t1 = now();
    for (std::size_t k = 0; k < frames; k += piece) {
        const std::size_t n = std::min(piece, frames - k);
        st = session->feed(wav.samples.data() + k * wav.channels,
                           n,
                           wav.sampleRate,
                           wav.channels,
                           [&](const parakeet::Update& u) {
                               std::fprintf(stderr,
                                            "[%6.2f s] %s | %s\n",
                                            static_cast<double>(k + n) / wav.sampleRate,
                                            u.confirmed.c_str(),
                                            u.unconfirmed.c_str());
                           });
        if (!st.ok()) {
            std::fprintf(stderr, "error: %s\n", st.message.c_str());
            return 10;
        }
    }
    const double t2 = now();
    std::string text;
    st = session->finish(&text);
    const double t3 = now();
    if (!st.ok()) {
        std::fprintf(stderr, "error: %s\n", st.message.c_str());
        return 10;
    }
    std::printf("%s\n", text.c_str());
    std::fprintf(stderr,
                 "load %.3f s, audio %.2f s, streaming compute %.3f s (%.3f s per audio second), "
                 "final text %.3f s after the last audio (%d threads)\n",
                 loadSeconds,
                 audioSeconds,
                 session->streamingComputeSeconds(),
                 (t3 - t1) / audioSeconds,
                 t3 - t2,
                 params.threads);
    return 0;
}
