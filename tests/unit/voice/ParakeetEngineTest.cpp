/*
 * These tests drive ParakeetEngine and ParakeetStreamingSession against a scripted runtime. Its
 * ParakeetScript sets the hypotheses, final text and failures the runtime hands back, and it
 * counts the frames fed and the cancellations. Each test loads models through loadScripted, starts
 * the engine and feeds silence. It then reads the transcript stream, finalizes or stops, and
 * checks the updates, texts, log lines and counters. The last test runs the native runtime end to
 * end through SpeechTranscriber, with the tiny archive served over a local HTTP server. It checks
 * that a second dictation, started after the weights were released, gives the same text.
 */
#include "voice/ParakeetEngine.h"

#include "Await.h"
#include "LogCapture.h"
#include "ScriptedParakeetRuntime.h"
#include "TestHttpServer.h"
#include "config/Preferences.h"
#include "voice/ParakeetNativeRuntime.h"
#include "voice/ParakeetStreamingSession.h"
#include "voice/SpeechTranscriber.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LogCapture;
using wispen::test::ParakeetScript;
using wispen::test::ScriptedParakeetRuntime;
using wispen::test::spinUntil;
using wispen::test::TestHttpServer;

namespace {

// Writes a file holding "model:" so the scripted runtime has a real path to load. Returns nullptr
// when that load fails, so the engine is then built with null models.
std::shared_ptr<const ParakeetModels> loadScripted(const std::shared_ptr<ParakeetScript>& script,
                                                   const QTemporaryDir& dir) {
    // The file lives in the fixture's temporary directory and is removed with it.
    QFile file(dir.filePath("m.parakeet"));
    file.open(QIODevice::WriteOnly);
    file.write("model:");
    file.close();
    auto models = ScriptedParakeetRuntime(script).load(file.fileName(), {});
    return models ? models.value() : nullptr;
}

// By default this gives 2048 zero frames at 48 kHz mono. Tests check script->framesFed against
// multiples of 2048; for example, 200 buffers give 409600.
PcmBuffer silence(int frames = 2048) {
    return PcmBuffer(std::vector<float>(frames, 0.0f), 48000, 1);
}

// Takes updates until `count` have arrived or the stream ends.
QList<TranscriptUpdate> take(const TranscriptStream& stream, int count) {
    QList<TranscriptUpdate> updates;
    while (updates.size() < count) {
        // Each wait is capped at 2 s, so a stream that yields fewer than `count` updates ends the
        // loop instead of hanging the test.
        auto next = awaitFor(stream->next(), 2s);
        // !next means the wait timed out; !*next means the stream handed back an empty value.
        if (!next || !*next) {
            break;
        }
        updates << **next;
    }
    return updates;
}

// Each test gets a fresh directory and script, so every script counter starts at zero.
class ParakeetEngineTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<ParakeetScript> script = std::make_shared<ParakeetScript>();
};

} // namespace

TEST_F(ParakeetEngineTest, ReportsConfirmedChunksAndTheTailWithTheConfirmedTranscript) {
    // Each entry seems to pair the confirmed text with the unconfirmed tail, judging by the
    // expected updates. In the second entry, the confirmed part grows from "" to "Hello world.",
    // which shows up as a confirmed chunk followed by the tail "how".
    script->hypotheses = {{"", "hello"},
                          {"Hello world.", "how"},
                          {"Hello world.", "how are"},
                          {"Hello world. How are you?", ""}};
    ParakeetEngine engine(loadScripted(script, dir));
    auto stream = awaitFor(engine.start());
    ASSERT_TRUE(stream && stream->ok());
    for (int i = 0; i < 4; ++i) {
        engine.feedAudio(silence());
    }

    // Exactly five updates are asked for. Four hypotheses give five because two of them extend the
    // confirmed text, and each extension adds a confirmed update before its tail.
    const auto updates = take(stream->value(), 5);

    // The third field is the whole confirmed text so far. In the fourth hypothesis the confirmed
    // text goes from "Hello world." to "Hello world. How are you?", so that update's text holds
    // only the new part, "How are you?".
    const QList<TranscriptUpdate> expected{
        {"hello", false, ""},
        {"Hello world.", true, "Hello world."},
        {"how", false, "Hello world."},
        {"how are", false, "Hello world."},
        {"How are you?", true, "Hello world. How are you?"},
    };
    EXPECT_EQ(updates, expected);
}

TEST_F(ParakeetEngineTest, FinalizeReturnsTheSessionsTextAndEndsTheStream) {
    script->finalText = QStringLiteral("Hello world.");
    ParakeetEngine engine(loadScripted(script, dir));
    auto stream = awaitFor(engine.start());
    ASSERT_TRUE(stream && stream->ok());
    engine.feedAudio(silence());

    // finalize returns the script's finalText, and the stream is marked finished after that, which
    // is why the check spins rather than reading it at once.
    EXPECT_EQ(awaitFor(engine.finalize()), QStringLiteral("Hello world."));
    EXPECT_TRUE(spinUntil([&] { return stream->value()->isFinished(); }));
    EXPECT_EQ(script->framesFed, 2048);
    // After finalize the engine takes no audio.
    engine.feedAudio(silence());
    // A second finalize returns an empty string, and framesFed stays at 2048, so the buffer fed
    // after the first finalize never reached the runtime.
    EXPECT_EQ(awaitFor(engine.finalize()), QString());
    EXPECT_EQ(script->framesFed, 2048);
}

TEST_F(ParakeetEngineTest, AudioStreamedBeforeTheSessionStartedIsRecognised) {
    // The capture thread sees the session a moment before its start is queued.
    script->finalText = QStringLiteral("Hello.");
    ParakeetStreamingSession session(loadScripted(script, dir));
    // This buffer is streamed before start() is even called. The final count of 2048 + 1024 frames
    // shows that it is kept and recognised.
    session.streamAudio(silence());
    // start() resolves to a value that is false on success. On timeout, value_or substitutes an
    // Error carrying a message, which makes the assertion fail.
    ASSERT_FALSE(awaitFor(session.start()).value_or(Error{QStringLiteral("timed out")}));
    session.streamAudio(silence(1024));
    const auto text = awaitFor(session.finish());
    ASSERT_TRUE(text && text->ok());
    EXPECT_EQ(text->value(), QStringLiteral("Hello."));
    EXPECT_EQ(script->framesFed, 2048 + 1024);
}

TEST_F(ParakeetEngineTest, FailingFinishIsLoggedAndGivesAnEmptyText) {
    script->finishError = QStringLiteral("decoder blew up");
    ParakeetEngine engine(loadScripted(script, dir));
    ASSERT_TRUE(awaitFor(engine.start()).value_or(Error{}).ok());
    // The log is captured only after start, so the check sees just the line that the failing
    // finish writes.
    LogCapture log;

    EXPECT_EQ(awaitFor(engine.finalize()), QString());
    EXPECT_EQ(log.messages("wispen.parakeet"), QStringList{"Finalize error: decoder blew up"});
}

TEST_F(ParakeetEngineTest, FinalizeWithoutAStartAndAFailedStart) {
    // This engine is never started. finalize gives an empty text, and feedAudio and stop must not
    // fail.
    ParakeetEngine idle(loadScripted(script, dir));
    EXPECT_EQ(awaitFor(idle.finalize()), QString());
    idle.feedAudio(silence()); // dropped, no crash
    idle.stop();

    // createError makes session creation fail. start() still resolves, but with an error result
    // that carries the script's message.
    script->createError = QStringLiteral("no memory for the session");
    ParakeetEngine failing(loadScripted(script, dir));
    const auto started = awaitFor(failing.start());
    ASSERT_TRUE(started);
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().message, QStringLiteral("no memory for the session"));
    EXPECT_EQ(awaitFor(failing.finalize()), QString());
}

TEST_F(ParakeetEngineTest, StopCancelsTheSessionAndDropsLaterAudio) {
    ParakeetEngine engine(loadScripted(script, dir));
    auto stream = awaitFor(engine.start());
    ASSERT_TRUE(stream && stream->ok());

    // Calling stop twice checks that the second call adds nothing: cancels stays at 1.
    engine.stop();
    engine.stop();
    engine.feedAudio(silence());

    EXPECT_TRUE(spinUntil([&] { return stream->value()->isFinished(); }));
    EXPECT_TRUE(spinUntil([&] { return script->cancels == 1; }));
    // No frames arrive because the buffer was fed after stop.
    EXPECT_EQ(script->framesFed, 0);
    EXPECT_EQ(awaitFor(engine.finalize()), QString());
}

TEST_F(ParakeetEngineTest, FeedingFromTheCaptureThreadNeverWaitsForRecognition) {
    ParakeetEngine engine(loadScripted(script, dir));
    ASSERT_TRUE(awaitFor(engine.start()).value_or(Error{}).ok());
    // The main thread is not running its loop while the capture thread feeds.
    std::thread capture([&] {
        for (int i = 0; i < 200; ++i) {
            engine.feedAudio(silence());
        }
    });
    capture.join();
    // spinUntil runs the event loop so the queued recognition can drain all 200 × 2048 frames;
    // pendingAudioSeconds then reads zero.
    EXPECT_TRUE(spinUntil([&] { return script->framesFed == 200 * 2048; }));
    EXPECT_EQ(engine.pendingAudioSeconds(), 0.0);
}

// The real engine on the tiny reference model, through the transcriber as a dictation uses it.
TEST(ParakeetEngineEndToEnd, TinyModelDictationThroughTheTranscriber) {
    QFile nemo(QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo"));
    ASSERT_TRUE(nemo.open(QIODevice::ReadOnly));
    const QByteArray archive = nemo.readAll();
    QFile wav(QStringLiteral(PARAKEET_GOLDEN_DIR "/audio.bin"));
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    const QByteArray raw = wav.readAll();
    // The file holds raw floats. Dividing by sizeof(float) drops any trailing partial value, and
    // memcpy copies only the whole floats.
    std::vector<float> audio(raw.size() / sizeof(float));
    std::memcpy(audio.data(), raw.constData(), audio.size() * sizeof(float));

    TestHttpServer server;
    // The archive is served under the file name that the manager's Location points to.
    server.serve("/parakeet-tdt-0.6b-v3.nemo", {archive, {}});
    QTemporaryDir dir;
    Preferences preferences(dir.filePath("preferences.conf"));
    auto manager = std::make_unique<ParakeetModelManager>(
        std::make_shared<ParakeetNativeRuntime>(1),
        parakeetfiles::Location{dir.filePath("models"), server.url("/parakeet-tdt-0.6b-v3.nemo")});
    // The engine of the running dictation, to wait for it to take all audio fed so far.
    ParakeetEngine* engine = nullptr;
    // The factory records the engine it builds, so chunksDone can poll the running dictation's
    // pending audio.
    SpeechTranscriber transcriber(
        preferences,
        std::move(manager),
        [&engine](TranscriptionEngineType type, std::shared_ptr<const ParakeetModels> models)
            -> std::unique_ptr<TranscriptionEngine> {
            // Any engine type other than Parakeet gets no engine from this factory.
            if (type != TranscriptionEngineType::Parakeet) {
                return nullptr;
            }
            auto made = std::make_unique<ParakeetEngine>(std::move(models));
            engine = made.get();
            return made;
        });
    // Which chunks a stream has recognised before its final window changes the text of this
    // random-weight model. Both dictations end once every chunk of their audio has been
    // recognised, so that they can be compared whatever the timing.
    const auto chunksDone = [&] {
        return spinUntil([&] { return engine && engine->pendingAudioSeconds() == 0.0; });
    };
    // Loading fetches the archive from the local server and converts it with the native runtime,
    // hence the 60 s limit.
    ASSERT_TRUE(awaitFor(transcriber.loadModels(), 60s));
    ASSERT_TRUE(transcriber.parakeetManager()->isReady())
        << transcriber.parakeetManager()->state().message.toStdString();

    ASSERT_TRUE(awaitFor(transcriber.start()).value_or(false));
    EXPECT_EQ(transcriber.activeEngineType(), TranscriptionEngineType::Parakeet);
    int liveUpdates = 0;
    QObject::connect(&transcriber, &SpeechTranscriber::transcriptChanged, [&] { ++liveUpdates; });
    std::thread capture([&] {
        // The audio is fed in 2048-sample buffers at 16 kHz; std::min shortens the last buffer to
        // what remains.
        for (std::size_t at = 0; at < audio.size(); at += 2048) {
            const auto end = std::min(audio.size(), at + 2048);
            transcriber.feedAudio(
                PcmBuffer(std::vector<float>(audio.begin() + at, audio.begin() + end), 16000, 1));
        }
    });
    capture.join();
    ASSERT_TRUE(chunksDone());
    const auto text = awaitFor(transcriber.finalize(), 60s);

    ASSERT_TRUE(text);
    EXPECT_FALSE(text->isEmpty());
    // After finalize, the transcript holds the final text, an empty tail and the final flag set.
    EXPECT_EQ(transcriber.transcript(), (TranscriptState{*text, "", true}));
    EXPECT_GE(liveUpdates, 1);

    // Idle: the weights are freed. The next dictation loads them again while its first audio
    // arrives, and none of that audio is lost.
    const auto models = transcriber.parakeetManager()->models();
    // A 20 ms idle time lets the manager unload the weights, and the spin waits until they are
    // gone.
    transcriber.parakeetManager()->setIdleRelease(20ms);
    ASSERT_TRUE(test::spinUntil([&] { return !models->isLoaded(); }));
    // start() is issued but not awaited, so the capture thread feeds audio while the weights are
    // still reloading.
    auto starting = transcriber.start();
    std::thread early([&] {
        for (std::size_t at = 0; at < audio.size(); at += 2048) {
            const auto end = std::min(audio.size(), at + 2048);
            transcriber.feedAudio(
                PcmBuffer(std::vector<float>(audio.begin() + at, audio.begin() + end), 16000, 1));
        }
    });
    early.join();
    ASSERT_TRUE(awaitFor(std::move(starting)).value_or(false));
    EXPECT_TRUE(models->isLoaded());
    ASSERT_TRUE(chunksDone());
    const auto again = awaitFor(transcriber.finalize(), 60s);
    ASSERT_TRUE(again);
    // Both dictations waited for every chunk before finalizing, so their texts must match exactly.
    EXPECT_EQ(*again, *text);
}
