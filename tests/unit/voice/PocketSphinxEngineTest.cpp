// The built-in engine on real recordings (Debian's pocketsphinx-testdata, en-us model).
#include "Await.h"
#include "QtPrinters.h"
#include "SpawnedProcess.h"
#include "voice/SystemSpeechEngine.h"
#include "voice/WavFile.h"
#include "voice/pocketsphinx/PocketSphinxRecognizer.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtEndian>

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace wispen;
using wispen::test::SpawnedProcess;
using namespace std::chrono_literals;
using wispen::test::awaitFor;
using wispen::test::spinUntil;

namespace {

const QString kTestData = QStringLiteral("/usr/share/pocketsphinx/test/data/");

PcmBuffer readRaw16k(const QString& name) {
    QFile file(kTestData + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(std::size_t(bytes.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = float(qFromLittleEndian<qint16>(bytes.constData() + 2 * i)) / 32768.0f;
    }
    return PcmBuffer(std::move(samples), 16000, 1);
}

// The recording as sox writes it at another rate and channel count, in 32-bit float.
PcmBuffer convertWithSox(const QString& raw, int rate, int channels, const QTemporaryDir& dir) {
    const QString out = dir.filePath(QStringLiteral("converted.wav"));
    const auto converted = SpawnedProcess::run(QStringLiteral("sox"),
                                               {"-t",
                                                "raw",
                                                "-r",
                                                "16000",
                                                "-e",
                                                "signed",
                                                "-b",
                                                "16",
                                                "-c",
                                                "1",
                                                kTestData + raw,
                                                "-r",
                                                QString::number(rate),
                                                "-c",
                                                QString::number(channels),
                                                "-e",
                                                "float",
                                                "-b",
                                                "32",
                                                out},
                                               QProcessEnvironment::systemEnvironment(),
                                               std::chrono::seconds(30));
    if (!converted) {
        return {};
    }
    auto audio = WavFile::read(out);
    return audio ? *audio : PcmBuffer();
}

PcmBuffer concat(const std::vector<PcmBuffer>& parts) {
    std::vector<float> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.samples().begin(), p.samples().end());
    }
    return PcmBuffer(std::move(all), parts.front().sampleRate(), parts.front().channels());
}

PcmBuffer silence(double seconds, int rate, int channels) {
    return PcmBuffer(std::vector<float>(std::size_t(seconds * rate) * std::size_t(channels), 0.0f),
                     rate,
                     channels);
}

struct Run {
    std::vector<TranscriptUpdate> updates;
    QString result;
};

// Feeds `audio` in 2048-frame buffers from a capture thread, then finalizes.
QCoro::Task<Run> transcribe(const PcmBuffer& audio) {
    SystemClock clock;
    SystemSpeechEngine engine(clock, QLocale(QStringLiteral("en-US")));
    Run run;
    auto started = co_await engine.start();
    if (!started) {
        ADD_FAILURE() << started.error().message.toStdString();
        co_return run;
    }
    const TranscriptStream stream = *started;
    std::thread capture([&] {
        const int channels = audio.channels();
        for (qsizetype first = 0; first < audio.frames(); first += 2048) {
            const qsizetype count = std::min<qsizetype>(2048, audio.frames() - first);
            const auto from = audio.samples().begin() + first * channels;
            engine.feedAudio(PcmBuffer(
                std::vector<float>(from, from + count * channels), audio.sampleRate(), channels));
        }
    });
    capture.join();
    // Let the decoder catch up, reading updates as a dictation does.
    while (engine.pendingAudioSeconds() > 0.0) {
        while (stream->size() > 0) {
            run.updates.push_back(*co_await stream->next());
        }
        co_await clock.sleep(10ms);
    }
    co_await clock.sleep(200ms);
    while (stream->size() > 0) {
        run.updates.push_back(*co_await stream->next());
    }
    run.result = co_await engine.finalize();
    co_return run;
}

} // namespace

TEST(PocketSphinxEngine, RecognisesTheRecordingAtAnyRateAndChannelCount) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        PcmBuffer audio;
        QString result;
    };
    // Resampling changes the first few frames enough to sway the decoder at 44.1 kHz ("goes go
    // forward ten meters"); the words of the phrase are there at every rate.
    const std::vector<Case> cases{
        {"16 kHz mono", readRaw16k(QStringLiteral("goforward.raw")), "go forward ten meters"},
        {"48 kHz stereo",
         convertWithSox(QStringLiteral("goforward.raw"), 48000, 2, dir),
         "go forward ten meters"},
        {"44.1 kHz mono", convertWithSox(QStringLiteral("goforward.raw"), 44100, 1, dir), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.audio.frames(), 0);
        const auto run = awaitFor(transcribe(c.audio), 60s);
        ASSERT_TRUE(run);
        if (c.result.isEmpty()) {
            EXPECT_TRUE(run->result.endsWith("go forward ten meters")) << run->result.toStdString();
        } else {
            EXPECT_EQ(run->result, c.result);
        }
        // The live transcript grows with partial hypotheses before anything is final.
        ASSERT_FALSE(run->updates.empty());
        EXPECT_FALSE(run->updates.front().isConfirmed);
        const auto partials = std::count_if(
            run->updates.begin(), run->updates.end(), [](const auto& u) { return !u.isConfirmed; });
        EXPECT_GE(partials, 3);
        EXPECT_TRUE(std::any_of(run->updates.begin(), run->updates.end(), [](const auto& u) {
            return !u.isConfirmed && u.text == "go forward";
        }));
    }
}

TEST(PocketSphinxEngine, SilenceEndsASegmentAndTheNextOneIsJoined) {
    const PcmBuffer goForward = readRaw16k(QStringLiteral("goforward.raw"));
    const PcmBuffer something = readRaw16k(QStringLiteral("something.raw"));
    ASSERT_GT(goForward.frames(), 0);
    ASSERT_GT(something.frames(), 0);
    const PcmBuffer pause = silence(1.5, 16000, 1);

    struct Case {
        const char* name;
        PcmBuffer audio;
        QString result;
        // A partial of the second segment, shown behind the confirmed first one.
        QString secondPartial;
    };
    const std::vector<Case> cases{
        // The second segment's start wavers ("go", "goes", "go so"…) while it goes on; none of
        // that is taken for a segment of its own.
        {"two phrases",
         concat({goForward, pause, something}),
         "go forward ten meters go somewhere and do something",
         "go somewhere"},
        {"the same phrase twice",
         concat({goForward, pause, goForward}),
         "go forward ten meters go forward ten meters",
         "go forward ten meters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = awaitFor(transcribe(c.audio), 60s);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, c.result);
        // The first segment was confirmed by the voice-activity detector while audio went on.
        const auto confirmed = std::find_if(
            run->updates.begin(), run->updates.end(), [](const auto& u) { return u.isConfirmed; });
        ASSERT_NE(confirmed, run->updates.end());
        EXPECT_EQ(confirmed->confirmedSoFar, "go forward ten meters");
        EXPECT_NE(confirmed, run->updates.begin());
        EXPECT_TRUE(std::any_of(confirmed, run->updates.end(), [&](const auto& u) {
            return !u.isConfirmed && u.text == c.secondPartial &&
                   u.confirmedSoFar == "go forward ten meters";
        }));
    }
}

TEST(PocketSphinxEngine, SilenceAloneGivesAnEmptyTranscript) {
    const auto run = awaitFor(transcribe(silence(3.0, 48000, 2)), 60s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "");
}

TEST(PocketSphinxEngine, MissingModelMakesTheEngineUnavailable) {
    SystemClock clock;
    const PocketSphinxModel model{QStringLiteral("/nonexistent/en-us"),
                                  QStringLiteral("/nonexistent/en-us.lm.bin"),
                                  QStringLiteral("/nonexistent/cmudict-en-us.dict")};
    SystemSpeechEngine engine(
        clock, QLocale(QStringLiteral("en-US")), std::make_unique<PocketSphinxRecognizer>(model));
    const auto started = awaitFor(engine.start());
    ASSERT_TRUE(started);
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().code, int(SystemSpeechError::Unavailable));

    // A locale without an installed model is unavailable too.
    SystemSpeechEngine klingon(clock, QLocale(QStringLiteral("tlh")));
    const auto none = awaitFor(klingon.start());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->ok());
}

TEST(PocketSphinxEngine, CancelDoesNotWaitForTheModelStillLoading) {
    // An acoustic model whose means are a pipe nobody writes yet: loading stops there.
    QTemporaryDir dir;
    const PocketSphinxModel installed =
        PocketSphinxRecognizer::modelForLocale(QLocale(QStringLiteral("en-US")));
    const QString hmm = dir.filePath(QStringLiteral("en-us"));
    QDir().mkpath(hmm);
    for (const QString& name : QDir(installed.acousticModel).entryList(QDir::Files)) {
        if (name != QLatin1String("means")) {
            ASSERT_TRUE(QFile::link(installed.acousticModel + QLatin1Char('/') + name,
                                    hmm + QLatin1Char('/') + name));
        }
    }
    const QByteArray means = QFile::encodeName(hmm + QStringLiteral("/means"));
    ASSERT_EQ(::mkfifo(means.constData(), 0600), 0);

    auto recognizer = std::make_unique<PocketSphinxRecognizer>(
        PocketSphinxModel{hmm, installed.languageModel, installed.dictionary});
    bool resulted = false;
    SpeechRecognizer::Handlers handlers;
    handlers.result = [&](const QString&, bool) { resulted = true; };
    ASSERT_TRUE(recognizer->start(std::move(handlers)));
    recognizer->append(silence(0.5, 16000, 1));
    // The worker is inside the library's model load now (or about to be); cancelling and
    // destroying the recogniser returns without it.
    auto gone = std::async(std::launch::async, [&] { recognizer.reset(); });
    const std::future_status returned = gone.wait_for(20s);

    // Let the load go on (end of file for the pipe): the worker ends by itself, posting nothing.
    const int writer = ::open(means.constData(), O_WRONLY);
    if (writer >= 0) {
        ::close(writer);
    }
    ASSERT_EQ(returned, std::future_status::ready) << "cancel waited for the model";
    spinUntil([] { return false; }, 300ms);
    EXPECT_FALSE(resulted);
}
