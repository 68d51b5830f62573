// The delay a user waits for the final text: a dictation through ParakeetEngine with audio fed in
// real time from a capture-like thread (2048-frame buffers at 48 kHz), then the time from
// finalize() to the final text.
//   parakeet-engine-bench --model FILE.parakeet [--seconds 8] [--repeat 3] [--threads 2]
#include "voice/ParakeetEngine.h"
#include "voice/ParakeetNativeRuntime.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

using namespace wispen;

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 2048;

PcmBuffer chunk(int index) {
    // A vowel-like tone with some noise; the random-weight model's text does not matter here.
    std::vector<float> samples(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        const double t = double(index * kFrames + i) / kRate;
        samples[i] = float(0.2 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 720 * t) +
                           0.01 * ((i * 7919 % 101) / 50.0 - 1));
    }
    return PcmBuffer(std::move(samples), kRate, 1);
}

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>* out, QEventLoop* loop) {
    out->emplace(co_await std::move(task));
    loop->quit();
}

// Runs an event loop until the task is done. The loop sleeps between events as the app's does:
// a loop that polls would take a core from the engine's threads.
template <typename T>
T wait(QCoro::Task<T> task) {
    std::optional<T> result;
    QEventLoop loop;
    drive(std::move(task), &result, &loop);
    if (!result) {
        loop.exec();
    }
    return std::move(*result);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString model;
    double seconds = 8;
    int repeat = 3;
    int threads = 2;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--model") {
            model = args[i + 1];
        } else if (args[i] == "--seconds") {
            seconds = args[i + 1].toDouble();
        } else if (args[i] == "--repeat") {
            repeat = args[i + 1].toInt();
        } else if (args[i] == "--threads") {
            threads = args[i + 1].toInt();
        }
    }
    if (model.isEmpty()) {
        std::fprintf(stderr,
                     "usage: parakeet-engine-bench --model FILE.parakeet [--seconds S] [--repeat N] "
                     "[--threads N]\n(parakeet-bench writes a full-size random model)\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    ParakeetNativeRuntime runtime(threads);
    auto loaded = runtime.load(model, {});
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", qPrintable(loaded.error().message));
        return 3;
    }
    std::printf("load %.3f s\n", timer.elapsed() / 1000.0);

    const int buffers = int(seconds * kRate / kFrames);
    for (int run = 0; run <= repeat; ++run) {
        ParakeetEngine engine(loaded.value());
        auto stream = wait(engine.start());
        if (!stream) {
            std::fprintf(stderr, "start failed: %s\n", qPrintable(stream.error().message));
            return 3;
        }
        // The capture thread delivers in real time while the main loop runs.
        QEventLoop feeding;
        std::thread capture([&] {
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < buffers; ++i) {
                std::this_thread::sleep_until(begin + std::chrono::microseconds(
                                                          std::int64_t(i + 1) * kFrames * 1'000'000 / kRate));
                engine.feedAudio(chunk(i));
            }
            QMetaObject::invokeMethod(&feeding, &QEventLoop::quit, Qt::QueuedConnection);
        });
        feeding.exec();
        capture.join();
        const double backlog = engine.pendingAudioSeconds();
        timer.restart();
        const QString text = wait(engine.finalize());
        const double latency = timer.elapsed() / 1000.0;
        std::printf("%s %.1f s of audio: finalize -> text %.3f s (backlog at release %.3f s, %lld chars)\n",
                    run == 0 ? "warm-up" : "run    ",
                    buffers * double(kFrames) / kRate,
                    latency,
                    backlog,
                    static_cast<long long>(text.size()));
    }
    return 0;
}
