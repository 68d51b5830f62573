#include "voice/ParakeetNativeRuntime.h"

#include "Await.h"
#include "OldModelFile.h"
#include "TestHttpServer.h"
#include "voice/ParakeetModelManager.h"
#include "voice/ParakeetStreamingSession.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <parakeet/parakeet.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::TestHttpServer;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The golden recording: float32 samples, mono, 16 kHz.
std::vector<float> goldenAudio() {
    const QByteArray bytes = readFile(QStringLiteral(PARAKEET_GOLDEN_DIR "/audio.bin"));
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// What the library itself makes of the recording, streamed in one piece.
std::string libraryStreamingText(const QString& modelPath, const std::vector<float>& audio) {
    parakeet::Status status;
    auto model = parakeet::Model::load(modelPath.toStdString(), {}, &status);
    if (!model) {
        return "load failed: " + status.message;
    }
    auto params = parakeet::defaultParams();
    params.threads = 1;
    auto session = parakeet::Session::create(*model, params, &status);
    std::string text;
    if (!session || !session->feed(audio.data(), audio.size(), 16000).ok() ||
        !session->finish(&text).ok()) {
        return "recognition failed";
    }
    return text;
}

} // namespace

// The real chain on the tiny reference model: download the .nemo, convert, load, warm up, then
// stream the recording in capture-sized buffers.
TEST(ParakeetNativeRuntime, DownloadedTinyModelRecognisesTheGoldenRecording) {
    const QByteArray archive = readFile(QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo"));
    ASSERT_FALSE(archive.isEmpty());
    TestHttpServer server;
    server.serve(
        "/parakeet-tdt-0.6b-v3.nemo",
        {archive,
         {{"X-Linked-Etag",
           "\"" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "\""}}});
    QTemporaryDir dir;
    ParakeetModelManager manager(std::make_shared<ParakeetNativeRuntime>(1),
                                 {dir.path(), server.url("/parakeet-tdt-0.6b-v3.nemo")});

    ASSERT_TRUE(awaitFor(manager.load(), 60s));
    ASSERT_EQ(manager.state(), ParakeetModelState::ready())
        << manager.state().message.toStdString();
    EXPECT_TRUE(QFile::exists(dir.path() + "/parakeet-tdt-0.6b-v3.parakeet"));

    ParakeetStreamingSession session(manager.models());
    ASSERT_FALSE(awaitFor(session.start(), 30s).value_or(Error{"timeout"}));
    const auto audio = goldenAudio();
    for (std::size_t at = 0; at < audio.size(); at += 2048) {
        const auto end = std::min(audio.size(), at + 2048);
        session.streamAudio(
            PcmBuffer(std::vector<float>(audio.begin() + at, audio.begin() + end), 16000, 1));
    }
    // Recognised while it arrives, as in a dictation that the engine keeps up with: finish()
    // lets the worker skip queued chunks, which would make the chunking depend on timing.
    ASSERT_TRUE(test::spinUntil([&] { return session.pendingAudioSeconds() == 0; }, 30s));
    const auto text = awaitFor(session.finish(), 60s);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->ok()) << text->error().message.toStdString();
    const std::string expected = libraryStreamingText(manager.location().modelPath(), audio);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(text->value().toStdString(), expected);
}

// A model file of the previous format version, or one holding the other weights (converted on
// another CPU), is converted again: from the kept archive, or from a new download when the
// archive is gone. The new file is current and loads.
TEST(ParakeetNativeRuntime, OutdatedModelFileIsConvertedAgainIntoACurrentOne) {
    const QString nemo = QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo");
    const QByteArray archive = readFile(nemo);
    ASSERT_FALSE(archive.isEmpty());
    const parakeet::Weights preferred = parakeet::preferredWeights();
    const parakeet::Weights other =
        preferred == parakeet::Weights::Bf16 ? parakeet::Weights::Fp32 : parakeet::Weights::Bf16;
    const struct {
        const char* name;
        bool version1; // else a current file with the other weights
        bool archiveKept;
    } cases[] = {
        {"version 1, archive kept", true, true},
        {"version 1, archive gone", true, false},
        {"other weights, archive kept", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.serve(
            "/parakeet-tdt-0.6b-v3.nemo",
            {archive,
             {{"X-Linked-Etag",
               "\"" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() +
                   "\""}}});
        QTemporaryDir dir;
        const parakeetfiles::Location location{dir.path(),
                                               server.url("/parakeet-tdt-0.6b-v3.nemo")};
        const std::string modelPath = location.modelPath().toStdString();
        parakeet::ConvertOptions options;
        options.weights = c.version1 ? parakeet::Weights::Fp32 : other;
        const std::string written = c.version1 ? modelPath + ".v2" : modelPath;
        ASSERT_TRUE(parakeet::convertNemo(nemo.toStdString(), written, options).ok());
        if (c.version1) {
            ASSERT_TRUE(parakeet::test::writeVersion1Copy(written, modelPath));
            QFile::remove(QString::fromStdString(written));
        }
        if (c.archiveKept) {
            ASSERT_TRUE(QFile::copy(nemo, location.archivePath()));
        }

        ParakeetModelManager manager(std::make_shared<ParakeetNativeRuntime>(1), location);
        ASSERT_TRUE(awaitFor(manager.load(), 60s));
        ASSERT_EQ(manager.state(), ParakeetModelState::ready())
            << manager.state().message.toStdString();
        EXPECT_EQ(server.requests().size(), c.archiveKept ? 0 : 1);
        EXPECT_TRUE(QFile::exists(location.archivePath()));

        parakeet::LoadOptions load;
        load.requireWeights = preferred;
        parakeet::Status status;
        const auto model = parakeet::Model::load(modelPath, load, &status);
        ASSERT_NE(model, nullptr) << status.message;
        EXPECT_EQ(model->info().formatVersion, 2);
        EXPECT_EQ(model->info().weights, preferred);
    }
}

TEST(ParakeetNativeRuntime, ArchiveThatIsNotANemoFileFailsToConvert) {
    QTemporaryDir dir;
    QFile bad(dir.filePath("bad.nemo"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("this is not a tar archive");
    bad.close();

    ParakeetNativeRuntime runtime(1);
    const auto error = runtime.convert(bad.fileName(), dir.filePath("out.parakeet"), {});
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->message.isEmpty());
    EXPECT_EQ(error->code, ParakeetRuntime::Failed);
    const auto loaded = runtime.load(dir.filePath("out.parakeet"), {});
    EXPECT_FALSE(loaded.ok());
}

// Idle release: a stream that is running keeps its weights; the next stream loads them again and
// recognises the same text.
TEST(ParakeetNativeRuntime, ReleasedModelIsLoadedAgainByTheNextStream) {
    QTemporaryDir dir;
    const QString modelPath = dir.path() + QStringLiteral("/tiny.parakeet");
    const ParakeetNativeRuntime runtime(1);
    ASSERT_FALSE(runtime.convert(QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo"), modelPath, {}));
    auto models = runtime.load(modelPath, {});
    ASSERT_TRUE(models.ok()) << models.error().message.toStdString();
    const auto audio = goldenAudio();
    const auto recognise = [&](ParakeetRecognizer& recognizer) -> std::string {
        if (recognizer.feed(audio.data(), audio.size(), 16000, 1, {})) {
            return "feed failed";
        }
        const auto text = recognizer.finish();
        return text.ok() ? text.value().toStdString() : "finish failed";
    };
    const std::string expected = libraryStreamingText(modelPath, audio);

    auto created = models.value()->createRecognizer();
    ASSERT_TRUE(created.ok());
    auto running = std::move(created).value();
    models.value()->release();
    EXPECT_FALSE(models.value()->isLoaded());
    EXPECT_EQ(recognise(*running), expected);
    running.reset();

    auto createdAgain = models.value()->createRecognizer();
    ASSERT_TRUE(createdAgain.ok()) << createdAgain.error().message.toStdString();
    auto next = std::move(createdAgain).value();
    EXPECT_TRUE(models.value()->isLoaded());
    EXPECT_EQ(recognise(*next), expected);

    // A file gone meanwhile: the stream fails with the reason instead of crashing.
    next.reset();
    models.value()->release();
    ASSERT_TRUE(QFile::remove(modelPath));
    auto failed = models.value()->createRecognizer();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.indexOf(QStringLiteral("tiny.parakeet")), -1)
        << failed.error().message.toStdString();
}
