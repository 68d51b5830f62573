#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "cli/Commands.h"
#include "voice/ParakeetEngine.h"
#include "voice/ParakeetModelFiles.h"
#include "voice/ParakeetNativeRuntime.h"
#include "voice/SystemSpeechEngine.h"
#include "voice/TranscriptionEngine.h"
#include "voice/WavFile.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>

#include <memory>

namespace wispen::cli {

namespace {

struct Options {
    QString file;
    TranscriptionEngineType engine = TranscriptionEngineType::Auto;
    QString model; // the Parakeet model file; the downloaded one when empty
    bool partials = false;
    bool fast = false;
    bool timings = false;
};

constexpr int kBufferFrames = 2048;
// With --fast, feeding pauses while the engine has more than this much audio waiting.
constexpr double kFastBacklogSeconds = 0.5;

void printUsage(QTextStream& out) {
    out << "Usage: wispen transcribe FILE [--engine auto|built-in|parakeet] [--model PATH] "
           "[--partials]"
           " [--fast] [--timings]\n\n"
        << "Transcribes a WAV file (any rate, mono or stereo, integer PCM or float) through the\n"
        << "engine a dictation uses, fed in 2048-frame buffers at real-time pace.\n\n"
        << "  --engine NAME  auto (default: parakeet when its model is installed, else built-in),\n"
        << "                 built-in (also by its stored name, apple) or parakeet\n"
        << "  --model PATH   the Parakeet model file to use (default: the one 'wispen models\n"
        << "                 download' installed)\n"
        << "  --partials     print the live transcript each time it changes\n"
        << "  --fast         feed as fast as the engine keeps up instead of in real time\n"
        << "  --timings      print audio length, processing time and latency to stderr\n";
    out.flush();
}

QString quoted(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The engine a dictation would use: the local model when chosen (or, with auto, when installed),
// else the built-in recogniser.
Result<std::unique_ptr<TranscriptionEngine>> makeEngine(const Options& options, Clock& clock) {
    const bool explicitModel = !options.model.isEmpty();
    const QString model =
        explicitModel ? options.model : parakeetfiles::Location::standard().modelPath();
    const bool useParakeet = options.engine == TranscriptionEngineType::Parakeet ||
                             (options.engine == TranscriptionEngineType::Auto &&
                              (explicitModel || QFileInfo::exists(model)));
    if (!useParakeet) {
        return std::unique_ptr<TranscriptionEngine>(
            std::make_unique<SystemSpeechEngine>(clock, QLocale(QStringLiteral("en-US"))));
    }
    if (!QFileInfo::exists(model)) {
        return Error{explicitModel ? QStringLiteral("no model file at %1").arg(model)
                                   : QStringLiteral("the Parakeet model is not installed; run "
                                                    "'wispen models download' first"),
                     explicitModel ? Input : Failure};
    }
    auto models = ParakeetNativeRuntime().load(model, {});
    if (!models) {
        return Error{QStringLiteral("cannot load the Parakeet model %1: %2")
                         .arg(model, models.error().message),
                     explicitModel ? Input : Failure};
    }
    return std::unique_ptr<TranscriptionEngine>(std::make_unique<ParakeetEngine>(models.value()));
}

QCoro::Task<int> transcribe(const Options& options, const PcmBuffer& audio) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    SystemClock clock;
    auto made = makeEngine(options, clock);
    if (!made) {
        err << "wispen transcribe: " << made.error().message << Qt::endl;
        co_return made.error().code;
    }
    std::unique_ptr<TranscriptionEngine> engine = std::move(made).value();

    QElapsedTimer wall;
    wall.start();
    const auto started = co_await engine->start();
    if (!started) {
        err << "wispen: Speech transcription failed to start: " << started.error().message
            << Qt::endl;
        co_return Failure;
    }

    // Applies the engine's updates to the live transcript, as a dictation does.
    TranscriptState transcript;
    TaskHandle updates;
    const TranscriptStream stream = *started;
    updates.start([&, stream](CancellationToken token) -> QCoro::Task<> {
        while (auto update = co_await stream->next(token)) {
            const TranscriptState next = TranscriptState::fromUpdate(*update);
            if (next == transcript) {
                continue;
            }
            transcript = next;
            if (options.partials) {
                out << "committed=" << quoted(transcript.committed)
                    << " volatile=" << quoted(transcript.volatileText) << Qt::endl;
            }
        }
    });

    const int channels = audio.channels();
    const auto samples = audio.samples();
    const qsizetype frames = audio.frames();
    for (qsizetype first = 0; first < frames; first += kBufferFrames) {
        const qsizetype count = std::min<qsizetype>(kBufferFrames, frames - first);
        std::vector<float> block(samples.begin() + first * channels,
                                 samples.begin() + (first + count) * channels);
        engine->feedAudio(PcmBuffer(std::move(block), audio.sampleRate(), channels));
        if (options.fast) {
            while (engine->pendingAudioSeconds() > kFastBacklogSeconds) {
                co_await clock.sleep(std::chrono::milliseconds(2));
            }
        } else {
            // Pace by the audio clock so rounding never accumulates.
            const qint64 dueMs = (first + count) * 1000 / audio.sampleRate();
            co_await clock.sleep(std::chrono::milliseconds(dueMs - wall.elapsed()));
        }
    }
    if (options.fast) {
        // Every chunk the engine would have recognised in real time is recognised before the
        // end: which chunks a stream recognised before its final window changes the text, and a
        // fast run's text must not depend on how fast this machine is.
        while (engine->pendingAudioSeconds() > 0.0) {
            co_await clock.sleep(std::chrono::milliseconds(2));
        }
    }
    const qint64 lastBufferAt = wall.elapsed();

    updates.cancel();
    QString text = co_await engine->finalize();
    const qint64 finalAt = wall.elapsed();
    co_await updates.finished();
    // An engine that ended with an error or returned nothing leaves the last live transcript.
    if (text.isEmpty()) {
        text = transcript.full();
    }
    out << text << Qt::endl;

    if (options.timings) {
        const double audioSeconds = audio.durationSeconds();
        err << QStringLiteral("audio %1 s, processed in %2 s (real-time factor %3), final "
                              "transcript %4 ms after the last buffer")
                   .arg(audioSeconds, 0, 'f', 2)
                   .arg(lastBufferAt / 1000.0, 0, 'f', 2)
                   .arg(lastBufferAt / 1000.0 / audioSeconds, 0, 'f', 3)
                   .arg(finalAt - lastBufferAt)
            << Qt::endl;
    }
    co_return Ok;
}

} // namespace

int runTranscribe(const QStringList& arguments) {
    QTextStream err(stderr);
    Options options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--partials")) {
            options.partials = true;
        } else if (argument == QLatin1String("--fast")) {
            options.fast = true;
        } else if (argument == QLatin1String("--timings")) {
            options.timings = true;
        } else if (argument == QLatin1String("--engine") ||
                   argument.startsWith(QLatin1String("--engine="))) {
            QString value;
            if (argument.contains(QLatin1Char('='))) {
                value = argument.section(QLatin1Char('='), 1);
            } else if (i + 1 < arguments.size()) {
                value = arguments.at(++i);
            }
            const auto engine = value == QLatin1String("built-in")
                                    ? std::optional(TranscriptionEngineType::BuiltIn)
                                    : transcriptionEngineType::fromString(value);
            if (!engine) {
                err << "wispen transcribe: unknown engine '" << value
                    << "' (expected auto, built-in or parakeet)\n";
                return Usage;
            }
            options.engine = *engine;
        } else if (argument == QLatin1String("--model") ||
                   argument.startsWith(QLatin1String("--model="))) {
            if (argument.contains(QLatin1Char('='))) {
                options.model = argument.section(QLatin1Char('='), 1);
            } else if (i + 1 < arguments.size()) {
                options.model = arguments.at(++i);
            }
            if (options.model.isEmpty()) {
                err << "wispen transcribe: --model needs a path\n";
                return Usage;
            }
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            QTextStream out(stdout);
            printUsage(out);
            return Ok;
        } else if (argument.startsWith(QLatin1Char('-')) || !options.file.isEmpty()) {
            err << "wispen transcribe: unexpected argument '" << argument << "'\n\n";
            printUsage(err);
            return Usage;
        } else {
            options.file = argument;
        }
    }
    if (options.file.isEmpty()) {
        printUsage(err);
        return Usage;
    }

    const auto audio = WavFile::read(options.file);
    if (!audio) {
        err << "wispen transcribe: " << audio.error().message << Qt::endl;
        return Input;
    }
    if (audio->isEmpty()) {
        err << "wispen transcribe: " << options.file << " holds no audio" << Qt::endl;
        return Input;
    }
    return QCoro::waitFor(transcribe(options, *audio));
}

} // namespace wispen::cli
