// `wispen transcribe` end to end: the binary on real recordings.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kGoForward = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

struct Outcome {
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

Outcome run(const QStringList& arguments) {
    // No downloaded Parakeet model: auto means the built-in engine.
    static QTemporaryDir data;
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(WISPEN_BINARY), QStringList{"transcribe"} + arguments);
    process.waitForFinished(60000);
    return {process.exitCode(),
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            QString::fromUtf8(process.readAllStandardError())};
}

bool soxToWav(const QString& out, const QStringList& format) {
    QProcess sox;
    sox.start(
        QStringLiteral("sox"),
        QStringList{"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", kGoForward} +
            format + QStringList{out});
    return sox.waitForFinished(30000) && sox.exitCode() == 0;
}

} // namespace

TEST(TranscribeCommand, PrintsTheTranscriptOfAWavFile) {
    QTemporaryDir dir;
    const QString mono16 = dir.filePath("goforward.wav");
    const QString stereo48 = dir.filePath("goforward-48k.wav");
    ASSERT_TRUE(soxToWav(mono16, {"-e", "signed", "-b", "16"}));
    ASSERT_TRUE(soxToWav(stereo48, {"-r", "48000", "-c", "2", "-e", "float", "-b", "32"}));

    for (const auto& file : {mono16, stereo48}) {
        SCOPED_TRACE(file.toStdString());
        const auto outcome = run({file, "--fast"});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.errors.toStdString();
        EXPECT_EQ(outcome.lines, QStringList{"go forward ten meters"});
    }

    // With --partials every change of the live transcript comes first, the transcript last.
    const auto outcome = run({mono16, "--fast", "--partials", "--engine", "apple"});
    EXPECT_EQ(outcome.exitCode, 0);
    ASSERT_GE(outcome.lines.size(), 3);
    EXPECT_EQ(outcome.lines.front(), R"(committed="" volatile="go")");
    EXPECT_TRUE(outcome.lines.contains(R"(committed="" volatile="go forward")"));
    EXPECT_EQ(outcome.lines.back(), "go forward ten meters");
}

TEST(TranscribeCommand, ReportsUnusableInputAndEnginesWithTheirExitCodes) {
    QTemporaryDir dir;
    const QString notWav = dir.filePath("notes.txt");
    QFile file(notWav);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not audio");
    file.close();
    const QString wav = dir.filePath("goforward.wav");
    ASSERT_TRUE(soxToWav(wav, {"-e", "signed", "-b", "16"}));

    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString error;
    };
    const std::vector<Case> cases{
        {"no file", {}, 1, "Usage"},
        {"unknown engine", {wav, "--engine", "whisper"}, 1, "unknown engine 'whisper'"},
        {"parakeet not downloaded", {wav, "--engine", "parakeet"}, 3, "'wispen models download'"},
        {"missing model file", {wav, "--model", dir.filePath("none.parakeet")}, 2, "no model file"},
        {"not a model file", {wav, "--model", notWav}, 2, "cannot load the Parakeet model"},
        {"missing file", {dir.filePath("none.wav")}, 2, "none.wav does not exist"},
        {"not a WAV file", {notWav}, 2, "not a usable WAV file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_TRUE(outcome.errors.contains(c.error)) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.lines.isEmpty());
    }
}
