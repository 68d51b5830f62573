// Replays the fuzzers' corpora (seeds and every input a fuzzer once crashed on) through the same
// entry points, in the normal build: a parser that breaks again fails here.
#include "FuzzEntries.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using wispen::fuzz::Target;

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryCorpusFileIsHandled) {
    const QDir folder(QStringLiteral(WISPEN_FUZZ_CORPUS "/") +
                      QString::fromLatin1(GetParam().name));
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << "no corpus in " << folder.path().toStdString();
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                   std::size_t(bytes.size())),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz,
                         CorpusReplay,
                         ::testing::ValuesIn(wispen::fuzz::targets().begin(),
                                             wispen::fuzz::targets().end()),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
