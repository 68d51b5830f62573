#include "session/FileAudioInput.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wispen;

TEST(FileAudioInput, RawFilesAreReadOnlyWhenRegularAndAtMostAnHourLong) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // Two samples: full scale negative and half scale positive.
    const QString speech = write("speech.raw", QByteArray("\x00\x80\x00\x40", 4));
    const QString empty = write("empty.raw", {});
    // One byte over an hour of 16 kHz mono 16-bit samples, as a sparse file.
    const QString tooLong = write("long.raw", {});
    ASSERT_TRUE(QFile::resize(tooLong, 3600ll * 16000 * 2 + 1));
    // A named pipe with no writer: reading it would block for ever.
    const QString pipe = dir.filePath("pipe.raw");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

    const Result<PcmBuffer> read = FileAudioInput::load(speech);
    ASSERT_TRUE(read.ok()) << read.error().message.toStdString();
    EXPECT_EQ(read->sampleRate(), 16000);
    EXPECT_EQ(read->channels(), 1);
    ASSERT_EQ(read->frames(), 2);
    EXPECT_FLOAT_EQ(read->samples()[0], -1.0f);
    EXPECT_FLOAT_EQ(read->samples()[1], 0.5f);

    const struct {
        const char* name;
        QString path;
        const char* says;
    } refused[] = {
        {"no audio", empty, "holds no audio"},
        {"longer than an hour", tooLong, "is larger than"},
        {"a named pipe", pipe, "is a named pipe"},
        {"missing", dir.filePath("none.raw"), "does not exist"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const Result<PcmBuffer> result = FileAudioInput::load(row.path);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().message.contains(QLatin1String(row.says)))
            << result.error().message.toStdString();
    }
}
