// `wispen models` and `wispen models download` as a user runs them, against a local server.
#include "Await.h"
#include "TestHttpServer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wispen::test::spinUntil;
using wispen::test::TestHttpServer;

namespace {

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

class ModelsCliTest : public ::testing::Test {
protected:
    ModelsCliTest() {
        QFile file(QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        archive = file.readAll();
        server.serve(
            "/mirror/parakeet-tdt-0.6b-v3.nemo",
            {archive,
             {{"X-Linked-Etag",
               "\"" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() +
                   "\""}}});
    }

    // Runs wispen without blocking the event loop, so the in-process server can answer.
    Outcome run(const QStringList& arguments) {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("WISPEN_MODEL_URL"), server.url("/mirror/").toString());
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("wispen.*.info=false"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(WISPEN_BINARY), arguments);
        EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60s));
        return {process.exitCode(),
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    QString modelDir() const { return home.path() + QStringLiteral("/data/wispen/models"); }

    QTemporaryDir home;
    TestHttpServer server;
    QByteArray archive;
};

} // namespace

TEST_F(ModelsCliTest, DownloadFetchesConvertsAndStatusShowsTheInstalledModel) {
    const auto before = run({"models"});
    EXPECT_EQ(before.exitCode, 0);
    EXPECT_TRUE(before.out.contains("State:     not downloaded")) << before.out.toStdString();
    EXPECT_TRUE(before.out.contains("Location:  " + modelDir())) << before.out.toStdString();

    const auto download = run({"models", "download"});
    EXPECT_EQ(download.exitCode, 0) << download.err.toStdString();
    EXPECT_TRUE(download.out.contains("Parakeet model ready: " + modelDir() +
                                      "/parakeet-tdt-0.6b-v3.parakeet"))
        << download.out.toStdString();
    // Not a terminal: one line per step of each stage.
    EXPECT_TRUE(download.err.contains(QRegularExpression("Downloading +\\[#+\\] 100 %")))
        << download.err.toStdString();
    EXPECT_TRUE(download.err.contains("Converting")) << download.err.toStdString();

    const auto after = run({"models"});
    EXPECT_TRUE(after.out.contains("State:     installed")) << after.out.toStdString();
    EXPECT_TRUE(after.out.contains(QStringLiteral("File:      parakeet-tdt-0.6b-v3.nemo (")))
        << after.out.toStdString();

    // Present: a second download asks the server nothing.
    const auto requests = server.requests().size();
    EXPECT_EQ(run({"models", "download"}).exitCode, 0);
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ModelsCliTest, PartialDownloadIsReportedAndAFailedDownloadExitsWithFailure) {
    server.cutNextResponseAfter(archive.size() / 2);
    const auto failed = run({"models", "download"});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_TRUE(failed.err.contains("wispen models download: Could not download"))
        << failed.err.toStdString();

    const auto status = run({"models"});
    EXPECT_TRUE(status.out.contains("State:     partly downloaded:")) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("(50 %)")) << status.out.toStdString();

    EXPECT_EQ(run({"models", "bogus"}).exitCode, 1);
}

TEST_F(ModelsCliTest, TranscribeUsesTheDownloadedModelOrTheOneGiven) {
    ASSERT_EQ(run({"models", "download"}).exitCode, 0);
    const QString wav = QStringLiteral(PARAKEET_GOLDEN_DIR "/input.wav");
    const QString model = modelDir() + QStringLiteral("/parakeet-tdt-0.6b-v3.parakeet");

    const auto parakeet = run({"transcribe", wav, "--engine", "parakeet", "--fast"});
    EXPECT_EQ(parakeet.exitCode, 0) << parakeet.err.toStdString();
    // The tiny model has random weights: its text is not English, but it is text.
    EXPECT_FALSE(parakeet.out.trimmed().isEmpty());

    // Installed: auto takes it too; --model names it explicitly.
    EXPECT_EQ(run({"transcribe", wav, "--fast"}).out, parakeet.out);
    EXPECT_EQ(run({"transcribe", wav, "--model", model, "--fast"}).out, parakeet.out);
}
