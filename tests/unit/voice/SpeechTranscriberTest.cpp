#include "voice/SpeechTranscriber.h"

#include "Await.h"
#include "LogCapture.h"
#include "ScriptedParakeetRuntime.h"
#include "ScriptedTranscriptionEngine.h"
#include "TestHttpServer.h"
#include "config/Preferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LogCapture;
using wispen::test::ParakeetScript;
using wispen::test::ScriptedEngineRecord;
using wispen::test::ScriptedParakeetRuntime;
using wispen::test::ScriptedTranscriptionEngine;
using wispen::test::spinUntil;
using wispen::test::TestHttpServer;
using Engine = TranscriptionEngineType;

namespace {

enum class Model { NotStarted, Downloading, Ready };

class SpeechTranscriberTest : public ::testing::Test {
protected:
    SpeechTranscriberTest() {
        server.serve("/parakeet.nemo", {QByteArray(4096, 'p'), {}});
        transcriber = makeTranscriber();
    }

    ~SpeechTranscriberTest() override {
        server.release();
        if (pendingLoad) {
            awaitFor(std::move(*pendingLoad), 5s);
        }
    }

    std::unique_ptr<SpeechTranscriber> makeTranscriber() {
        auto manager = std::make_unique<ParakeetModelManager>(
            std::make_shared<ScriptedParakeetRuntime>(script),
            // Each transcriber starts without a model on disk.
            parakeetfiles::Location{dir.path() + QStringLiteral("/models%1").arg(generation++),
                                    server.url("/parakeet.nemo")});
        return std::make_unique<SpeechTranscriber>(
            preferences,
            std::move(manager),
            [this](Engine type, std::shared_ptr<const ParakeetModels> models) {
                auto record = std::make_shared<ScriptedEngineRecord>();
                record->type = type;
                record->hadModels = models != nullptr;
                engines.append(record);
                return std::make_unique<ScriptedTranscriptionEngine>(engineScript, record);
            });
    }

    void bringModelTo(Model model) {
        if (model == Model::Ready) {
            ASSERT_TRUE(awaitFor(transcriber->loadModels(), 5s));
            ASSERT_TRUE(transcriber->parakeetManager()->isReady());
        } else if (model == Model::Downloading) {
            server.holdNextResponseAfter(10);
            pendingLoad = transcriber->loadModels();
            ASSERT_TRUE(spinUntil([&] { return server.isHolding(); }));
        }
    }

    void finishDownload() {
        server.release();
        ASSERT_TRUE(awaitFor(std::move(*pendingLoad), 5s));
        pendingLoad.reset();
        ASSERT_TRUE(transcriber->parakeetManager()->isReady());
    }

    bool start() { return awaitFor(transcriber->start()).value_or(false); }
    QString finalize() { return awaitFor(transcriber->finalize()).value_or("<timeout>"); }

    // Pushes an update into the running engine and lets the transcriber apply it.
    void emitUpdate(TranscriptUpdate update) {
        ASSERT_FALSE(engines.isEmpty());
        ASSERT_TRUE(engines.last()->stream);
        int changes = 0;
        auto connection = QObject::connect(
            transcriber.get(), &SpeechTranscriber::transcriptChanged, [&] { ++changes; });
        engines.last()->stream->push(std::move(update));
        EXPECT_TRUE(spinUntil([&] { return changes > 0; }, 2s));
        QObject::disconnect(connection);
    }

    QTemporaryDir dir;
    Preferences preferences{dir.path() + QStringLiteral("/preferences.conf")};
    std::shared_ptr<ParakeetScript> script = std::make_shared<ParakeetScript>();
    TestHttpServer server;
    ScriptedTranscriptionEngine::Script engineScript;
    QList<std::shared_ptr<ScriptedEngineRecord>> engines;
    std::optional<QCoro::Task<>> pendingLoad;
    int generation = 0;
    std::unique_ptr<SpeechTranscriber> transcriber;
};

} // namespace

TEST_F(SpeechTranscriberTest, ChoosesTheEngineFromThePreferenceAndTheModelsReadiness) {
    struct Case {
        const char* name;
        std::optional<QString> preference;
        Model model;
        Engine expected;
    };
    const Case cases[] = {
        {"missing preference, model ready", std::nullopt, Model::Ready, Engine::Parakeet},
        {"unknown preference, model ready", "whisper", Model::Ready, Engine::Parakeet},
        {"auto, model ready", "auto", Model::Ready, Engine::Parakeet},
        {"parakeet, model ready", "parakeet", Model::Ready, Engine::Parakeet},
        {"apple, model ready", "apple", Model::Ready, Engine::BuiltIn},
        {"auto, model not loaded", "auto", Model::NotStarted, Engine::BuiltIn},
        {"parakeet, model downloading", "parakeet", Model::Downloading, Engine::BuiltIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.setTranscriptionEngine(c.preference.value_or(QString()));
        transcriber = makeTranscriber();
        bringModelTo(c.model);
        LogCapture log;

        ASSERT_TRUE(start());

        EXPECT_EQ(transcriber->activeEngineType(), c.expected);
        EXPECT_EQ(engines.last()->type, c.expected);
        EXPECT_EQ(engines.last()->hadModels, c.expected == Engine::Parakeet);
        EXPECT_TRUE(transcriber->isRunning());
        // Falling back while the model is not ready is silent.
        EXPECT_TRUE(log.messages("wispen.speech").isEmpty())
            << log.messages("wispen.speech").join('|').toStdString();
        finalize();
        server.release();
        if (pendingLoad) {
            awaitFor(std::move(*pendingLoad), 5s);
            pendingLoad.reset();
        }
    }
}

TEST_F(SpeechTranscriberTest, AppliesUpdatesAndConfirmationClearsTheVolatileTail) {
    ASSERT_TRUE(start());
    emitUpdate({"hello wor", false, ""});
    EXPECT_EQ(transcriber->transcript(), (TranscriptState{"", "hello wor", false}));
    emitUpdate({"ignored because confirmed", true, "hello world"});
    EXPECT_EQ(transcriber->transcript(), (TranscriptState{"hello world", "", false}));
    emitUpdate({"how are", false, "hello world"});
    EXPECT_EQ(transcriber->transcript().full(), "hello world how are");
}

TEST_F(SpeechTranscriberTest, FinalizeFallsBackToTheLastLiveTranscript) {
    engineScript.finalText = QString();
    ASSERT_TRUE(start());
    emitUpdate({"world", false, "hello"});

    EXPECT_EQ(finalize(), "hello world");
    EXPECT_EQ(transcriber->transcript(), (TranscriptState{"hello world", "", true}));
    EXPECT_FALSE(transcriber->isRunning());
    EXPECT_EQ(engines.last()->finalizes, 1);

    // Without a start: the transcript as it stands, marked final.
    auto fresh = makeTranscriber();
    transcriber = std::move(fresh);
    EXPECT_EQ(finalize(), "");
    EXPECT_TRUE(transcriber->transcript().isFinal);
}

TEST_F(SpeechTranscriberTest, FinalizeReturnsTheEnginesTextAndDropsLaterAudio) {
    engineScript.finalText = QStringLiteral("Hello, world.");
    const PcmBuffer buffer(std::vector<float>(2048, 0.1f), 48000, 1);
    transcriber->feedAudio(buffer); // no engine yet: dropped
    ASSERT_TRUE(start());
    transcriber->feedAudio(buffer);
    transcriber->feedAudio(buffer);
    emitUpdate({"hello", false, ""});

    EXPECT_EQ(finalize(), "Hello, world.");
    EXPECT_EQ(transcriber->transcript(), (TranscriptState{"Hello, world.", "", true}));
    transcriber->feedAudio(buffer);
    EXPECT_EQ(engines.last()->buffersFed, 2);
}

TEST_F(SpeechTranscriberTest, StopTwiceIsHarmlessAndKeepsTheTranscript) {
    ASSERT_TRUE(start());
    emitUpdate({"half a sent", false, ""});
    transcriber->stop();
    transcriber->stop();
    EXPECT_FALSE(transcriber->isRunning());
    EXPECT_EQ(engines.last()->stops, 1);
    EXPECT_EQ(transcriber->transcript(), (TranscriptState{"", "half a sent", false}));
}

TEST_F(SpeechTranscriberTest, EngineThatFailsToStartIsLoggedAndDropped) {
    engineScript.startError = Error{QStringLiteral("no recogniser model")};
    LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_FALSE(transcriber->isRunning());
    EXPECT_EQ(log.messages("wispen.speech"),
              QStringList{"Failed to start engine built-in: no recogniser model"});

    bringModelTo(Model::Ready);
    log.clear();
    EXPECT_FALSE(start());
    EXPECT_EQ(log.messages("wispen.speech"),
              QStringList{"Failed to start engine parakeet: no recogniser model"});
}

TEST_F(SpeechTranscriberTest, NudgeAfterADictationThatEndedOnceTheModelBecameReady) {
    for (const bool dismissed : {false, true}) {
        SCOPED_TRACE(dismissed ? "dismissed before" : "not dismissed");
        preferences.setTranscriptionEngine(QStringLiteral("auto"));
        preferences.setParakeetNudgeDismissed(dismissed);
        transcriber = makeTranscriber();
        bringModelTo(Model::Downloading);
        ASSERT_TRUE(start());
        EXPECT_EQ(transcriber->activeEngineType(), Engine::BuiltIn);
        finishDownload();
        EXPECT_FALSE(transcriber->showEngineUpgradeNudge()); // only a finished dictation raises it

        finalize();

        EXPECT_EQ(transcriber->showEngineUpgradeNudge(), !dismissed);
    }
}

TEST_F(SpeechTranscriberTest, NoNudgeWhenTheUserChoseTheBuiltInEngine) {
    preferences.setTranscriptionEngine(QStringLiteral("apple"));
    bringModelTo(Model::Ready);
    ASSERT_TRUE(start());
    finalize();
    EXPECT_FALSE(transcriber->showEngineUpgradeNudge());
}

TEST_F(SpeechTranscriberTest, NudgeAnswersCloseItForGood) {
    struct Case {
        const char* name;
        void (SpeechTranscriber::*answer)();
        Engine preferredAfter;
    };
    const Case cases[] = {
        {"switch", &SpeechTranscriber::switchToParakeet, Engine::Parakeet},
        {"dismiss", &SpeechTranscriber::dismissEngineNudge, Engine::Auto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.setTranscriptionEngine(QStringLiteral("auto"));
        preferences.setParakeetNudgeDismissed(false);
        transcriber = makeTranscriber();
        bringModelTo(Model::Downloading);
        ASSERT_TRUE(start());
        finishDownload();
        finalize();
        ASSERT_TRUE(transcriber->showEngineUpgradeNudge());
        // Raised, it stays raised across dictations until answered.
        ASSERT_TRUE(start());
        finalize();
        ASSERT_TRUE(transcriber->showEngineUpgradeNudge());

        (transcriber.get()->*c.answer)();

        EXPECT_FALSE(transcriber->showEngineUpgradeNudge());
        EXPECT_TRUE(preferences.isParakeetNudgeDismissed());
        EXPECT_EQ(transcriber->preferredEngine(), c.preferredAfter);
        EXPECT_EQ(preferences.transcriptionEngine(),
                  transcriptionEngineType::toString(c.preferredAfter));
    }
}
