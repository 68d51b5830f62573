#include "config/BoundedFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wispen;

namespace {

class BoundedFileTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    void write(const char* name, const QByteArray& bytes) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir m_dir;
};

TEST_F(BoundedFileTest, ReadsRegularFilesUpToTheLimitAndSaysWhyItRefusesTheRest) {
    write("exact", QByteArray(100, 'a'));
    write("over", QByteArray(101, 'a'));
    write("empty", {});
    ASSERT_EQ(::symlink("exact", QFile::encodeName(path("link")).constData()), 0);
    ASSERT_EQ(::symlink("gone", QFile::encodeName(path("dangling")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(path("folder")));

    struct Row {
        const char* name;
        QString path;
        std::optional<QByteArray> bytes; // else the error
        FileReadError error = FileReadError::NotFound;
        QString message = {};
    };
    const Row rows[] = {
        {"exactly the limit", path("exact"), QByteArray(100, 'a')},
        {"empty", path("empty"), QByteArray()},
        {"link to a regular file", path("link"), QByteArray(100, 'a')},
        {"one byte over",
         path("over"),
         {},
         FileReadError::TooLarge,
         path("over") + " is larger than 100 bytes"},
        {"missing",
         path("missing"),
         {},
         FileReadError::NotFound,
         path("missing") + " does not exist"},
        {"dangling link", path("dangling"), {}, FileReadError::NotFound},
        {"inside a regular file", path("exact") + "/x", {}, FileReadError::NotFound},
        {"named pipe without a writer",
         path("fifo"),
         {},
         FileReadError::NotRegular,
         path("fifo") + " is a named pipe, not a regular file"},
        {"folder",
         path("folder"),
         {},
         FileReadError::NotRegular,
         path("folder") + " is a folder, not a regular file"},
        {"endless device",
         "/dev/zero",
         {},
         FileReadError::NotRegular,
         "/dev/zero is a device, not a regular file"},
        // The proc file system states no sizes: the limit holds while reading.
        {"proc file longer than the limit", "/proc/self/maps", {}, FileReadError::TooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = readBoundedFile(row.path, 100);
        if (row.bytes) {
            ASSERT_TRUE(result) << result.error().message.toStdString();
            EXPECT_EQ(*result, *row.bytes);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, int(row.error));
        if (!row.message.isEmpty()) {
            EXPECT_EQ(result.error().message, row.message);
        }
    }
    // A file without a stated size is read whole when it fits.
    const auto maps = readBoundedFile("/proc/self/maps", 64 * 1024 * 1024);
    ASSERT_TRUE(maps);
    EXPECT_TRUE(maps->contains("[stack]"));
}

} // namespace
