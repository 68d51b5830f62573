/*
 * These tests run ParakeetModelManager's load pipeline against a local HTTP server and a scripted
 * runtime. The pipeline fetches the archive through a redirect that states its size and SHA-256,
 * resumes into a .part file, checks the checksum and disk space, converts the archive into the
 * model file, then loads it and warms it up with one stream. The fixture serves a generated 600
 * KiB archive. Each test builds managers with makeManager or its own Location, calls load, and
 * checks state kinds, messages, the files left in the directory, the server requests and the
 * script counters. Later cases use the native runtime on a damaged archive, load while busy,
 * destruction mid-download and idle release.
 */
#include "voice/ParakeetModelManager.h"

#include "Await.h"
#include "LogCapture.h"
#include "ScriptedParakeetRuntime.h"
#include "TestHttpServer.h"
#include "voice/ParakeetNativeRuntime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LogCapture;
using wispen::test::ParakeetScript;
using wispen::test::ScriptedParakeetRuntime;
using wispen::test::spinUntil;
using wispen::test::TestHttpServer;
using Kind = ParakeetModelState::Kind;

namespace {

// Each byte is computed from its index, so the content is reproducible and not uniform. A resume
// that places bytes wrongly therefore changes the checksum.
QByteArray makeArchive(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
    }
    return bytes;
}

// This gives the hex digest; wrapped in quotes, it is the form placed in the X-Linked-Etag header.
QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A file that cannot be opened reads as an empty array, so comparisons with the expected bytes
// fail rather than abort.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The URL the manager is given, which redirects to kBlobPath.
constexpr char kArchivePath[] = "/nvidia/parakeet/resolve/main/parakeet-tdt-0.6b-v3.nemo";
constexpr char kBlobPath[] = "/cdn/blob-4711";

class ParakeetModelManagerTest : public ::testing::Test {
protected:
    ParakeetModelManagerTest() {
        // Served like the Hub serves an LFS file: a redirect that states size and SHA-256,
        // then the bytes from another host.
        server.redirect(kArchivePath,
                        kBlobPath,
                        {{"X-Linked-Size", QByteArray::number(archive.size())},
                         {"X-Linked-Etag", "\"" + sha256(archive) + "\""},
                         {"X-Repo-Commit", "0123abc"}});
        // The blob carries its own ETag, unrelated to the digest. The expected checksum comes only
        // from the redirect's headers, as WrongChecksumFailsAndDiscardsTheDownload shows.
        server.serve(kBlobPath, {archive, {{"ETag", "\"blob-etag\""}}});
    }

    // The models directory lives under the temporary directory, and the URL is the redirecting
    // path on the local server.
    parakeetfiles::Location location() const {
        return {dir.path() + QStringLiteral("/models"),
                server.url(QString::fromLatin1(kArchivePath))};
    }

    std::unique_ptr<ParakeetModelManager> makeManager() {
        return std::make_unique<ParakeetModelManager>(
            std::make_shared<ScriptedParakeetRuntime>(script), location());
    }

    QString archiveFile() const { return location().archivePath(); }
    // The partial download is the archive path plus ".part"; a ".part.json" file beside it is also
    // checked after success.
    QString partFile() const { return archiveFile() + QStringLiteral(".part"); }
    QString modelFile() const { return location().modelPath(); }

    // An ASSERT inside this helper returns only from the helper, so the calling test goes on to
    // its own checks after a timeout.
    void load(ParakeetModelManager& manager) { ASSERT_TRUE(awaitFor(manager.load(), 10s)); }

    QTemporaryDir dir;
    // 600 KiB, large enough for the 100 KiB and 200 KiB cuts used below.
    QByteArray archive = makeArchive(600 * 1024);
    TestHttpServer server;
    std::shared_ptr<ParakeetScript> script = std::make_shared<ParakeetScript>();
};

} // namespace

TEST_F(ParakeetModelManagerTest, DownloadsVerifiesConvertsLoadsAndWarmsUp) {
    LogCapture log;
    auto manager = makeManager();
    QList<Kind> kinds;
    // This records every state the manager announces. A successful load from nothing should
    // produce only Downloading, then Ready.
    QObject::connect(manager.get(), &ParakeetModelManager::stateChanged, [&] {
        kinds << manager->state().kind;
    });
    qint64 lastReceived = 0;
    qint64 lastTotal = 0;
    QObject::connect(manager.get(), &ParakeetModelManager::progressChanged, [&] {
        // Progress is recorded only while Downloading, so later stages cannot overwrite the byte
        // counts checked below.
        if (manager->stage() == ParakeetModelManager::Stage::Downloading) {
            lastReceived = manager->bytesReceived();
            lastTotal = manager->bytesTotal();
        }
    });

    load(*manager);

    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    EXPECT_TRUE(manager->isReady());
    EXPECT_TRUE(manager->models());
    EXPECT_EQ(kinds, (QList<Kind>{Kind::Downloading, Kind::Ready}));
    EXPECT_EQ(lastReceived, archive.size());
    EXPECT_EQ(lastTotal, archive.size());
    EXPECT_EQ(readFile(archiveFile()), archive);
    // The scripted conversion writes "model:" followed by the archive, matching what loadScripted
    // builds in the engine tests.
    EXPECT_EQ(readFile(modelFile()), "model:" + archive);
    EXPECT_FALSE(QFile::exists(partFile()));
    // After success, neither the partial file nor its .json file remains.
    EXPECT_FALSE(QFile::exists(partFile() + ".json"));
    EXPECT_EQ(script->conversions, 1);
    // The warm-up ran one stream to its end.
    EXPECT_EQ(script->recognizersCreated, 1);
    EXPECT_EQ(script->finishes, 1);
    EXPECT_EQ(log.messages("wispen.parakeet"),
              (QStringList{"Downloading/loading Parakeet TDT models...",
                           "Models loaded",
                           "ASR engine pre-warmed"}));
}

TEST_F(ParakeetModelManagerTest, InterruptedDownloadResumesFromThePartialFileAfterARestart) {
    // The first response is cut after 200 KiB, so the first manager fails mid-download. The block
    // destroys that manager before the restart.
    const qint64 cut = 200 * 1024;
    server.cutNextResponseAfter(cut);
    {
        auto manager = makeManager();
        load(*manager);
        EXPECT_EQ(manager->state().kind, Kind::Failed);
        EXPECT_FALSE(manager->state().message.isEmpty());
    }
    // The partial file keeps exactly the bytes received, and no archive is created from it.
    ASSERT_EQ(QFileInfo(partFile()).size(), cut);
    EXPECT_FALSE(QFile::exists(archiveFile()));

    auto restarted = makeManager();
    load(*restarted);

    EXPECT_EQ(restarted->state(), ParakeetModelState::ready());
    EXPECT_EQ(readFile(archiveFile()), archive);
    ASSERT_FALSE(server.requests().isEmpty());
    const auto last = server.requests().constLast();
    EXPECT_EQ(last.path, kBlobPath);
    // The restarted manager asks the blob host for the rest, starting at byte 204800, and the
    // finished archive equals the original.
    EXPECT_EQ(last.range, "bytes=" + QByteArray::number(cut) + "-");
}

// The first attempt leaves a 100 KiB partial file. With ranges off, the second load on the same
// manager must start over, since appending the whole answer would double those bytes.
TEST_F(ParakeetModelManagerTest, ServerWithoutRangesRestartsTheFileFromTheBeginning) {
    server.cutNextResponseAfter(100 * 1024);
    auto manager = makeManager();
    load(*manager);
    ASSERT_EQ(manager->state().kind, Kind::Failed);

    server.setRangesSupported(false);
    load(*manager);

    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    EXPECT_EQ(readFile(archiveFile()), archive);
}

TEST_F(ParakeetModelManagerTest, WrongChecksumFailsAndDiscardsTheDownload) {
    // The redirect now states the digest of other bytes, while the blob itself is unchanged.
    server.redirect(kArchivePath,
                    kBlobPath,
                    {{"X-Linked-Size", QByteArray::number(archive.size())},
                     {"X-Linked-Etag", "\"" + sha256("something else") + "\""}});
    auto manager = makeManager();

    load(*manager);

    EXPECT_EQ(manager->state().kind, Kind::Failed);
    EXPECT_TRUE(manager->state().message.contains("SHA-256"))
        << manager->state().message.toStdString();
    // A failed checksum removes the partial file and leaves no archive, model file or models.
    EXPECT_FALSE(QFile::exists(partFile()));
    EXPECT_FALSE(QFile::exists(archiveFile()));
    EXPECT_FALSE(QFile::exists(modelFile()));
    EXPECT_FALSE(manager->models());
}

TEST_F(ParakeetModelManagerTest, UnreachableOrMissingModelFailsWithTheReason) {
    struct Case {
        const char* name;
        QUrl url;
        QString expected;
    };
    // Listening on port 0 takes a free port, and closing it at once makes connections to that port
    // refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QUrl closedUrl(QStringLiteral("http://127.0.0.1:%1/model.nemo").arg(closed.serverPort()));
    closed.close();
    const Case cases[] = {
        {"404", server.url("/no/such/file.nemo"), "404"},
        {"unreachable", closedUrl, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ParakeetModelManager manager(std::make_shared<ScriptedParakeetRuntime>(script),
                                     {dir.path() + QStringLiteral("/") + c.name, c.url});
        load(manager);
        EXPECT_EQ(manager.state().kind, Kind::Failed);
        // The reason is matched without case, as the 404 and refused wording comes from the
        // network layer.
        EXPECT_TRUE(manager.state().message.contains(c.expected, Qt::CaseInsensitive))
            << manager.state().message.toStdString();
        // The last log line repeats the state's message after the prefix "Failed to load models:
        // ".
        EXPECT_EQ(log.messages("wispen.parakeet").constLast(),
                  QStringLiteral("Failed to load models: ") + manager.state().message);
    }
}

TEST_F(ParakeetModelManagerTest, NotEnoughDiskSpaceFailsBeforeWritingAnything) {
    // The stated size is far above the free space of any disk, so the space check fails before any
    // request for the blob.
    server.redirect(
        kArchivePath,
        kBlobPath,
        {{"X-Linked-Size", "4000000000000000"}, {"X-Linked-Etag", "\"" + sha256(archive) + "\""}});
    auto manager = makeManager();

    load(*manager);

    EXPECT_EQ(manager->state().kind, Kind::Failed);
    EXPECT_TRUE(manager->state().message.startsWith("Not enough disk space"))
        << manager->state().message.toStdString();
    // No partial file is created.
    EXPECT_FALSE(QFile::exists(partFile()));
}

TEST_F(ParakeetModelManagerTest, PresentFilesAreUsedWithoutAnyRequest) {
    // The archive is placed by hand, so the manager finds it already downloaded.
    QDir().mkpath(location().directory);
    {
        QFile file(archiveFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(archive);
    }
    auto manager = makeManager();
    load(*manager);
    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    // The first manager converts the present archive without downloading it.
    EXPECT_EQ(script->conversions, 1); // the archive alone: converted once

    auto relaunched = makeManager();
    load(*relaunched);
    EXPECT_EQ(relaunched->state(), ParakeetModelState::ready());
    // The relaunched manager finds the model file and neither converts it again nor sends any
    // request.
    EXPECT_EQ(script->conversions, 1); // the converted file is used as it is
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ParakeetModelManagerTest, OutdatedModelFileIsConvertedAgainFromTheArchive) {
    QDir().mkpath(location().directory);
    QFile archiveOut(archiveFile());
    ASSERT_TRUE(archiveOut.open(QIODevice::WriteOnly));
    archiveOut.write(archive);
    archiveOut.close();
    QFile modelOut(modelFile());
    ASSERT_TRUE(modelOut.open(QIODevice::WriteOnly));
    // This model file differs from what the scripted conversion writes, "model:" plus the archive.
    modelOut.write("written by an older engine");
    modelOut.close();

    auto manager = makeManager();
    load(*manager);

    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    EXPECT_EQ(script->conversions, 1);
    // The old model file is replaced by a fresh conversion of the archive already on disk; no
    // request is made.
    EXPECT_EQ(readFile(modelFile()), "model:" + archive);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ParakeetModelManagerTest, FailedConversionLeavesNoModelFileAndCanBeRetried) {
    script->convertError = QStringLiteral("bad archive");
    auto manager = makeManager();
    load(*manager);
    // The script's error text becomes the failed state's message unchanged.
    EXPECT_EQ(manager->state(), ParakeetModelState::failed(QStringLiteral("bad archive")));
    EXPECT_FALSE(QFile::exists(modelFile()));
    // Only the downloaded archive remains after the failed conversion.
    EXPECT_EQ(QDir(location().directory).entryList(QDir::Files),
              QStringList{"parakeet-tdt-0.6b-v3.nemo"});

    script->convertError.clear();
    load(*manager);
    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    // The retry converts again from the kept archive, so the total reaches two conversions.
    EXPECT_EQ(script->conversions, 2);
    // Two requests in total show that the archive was downloaded only during the first load.
    EXPECT_EQ(server.requests().size(), 2); // redirect + blob, once
}

TEST_F(ParakeetModelManagerTest, ConversionThatThrowsFailsWithTheReasonInsteadOfHanging) {
    script->convertThrows = QStringLiteral("basic_string: construction from null is not valid");
    auto manager = makeManager();
    load(*manager);
    // An exception thrown during conversion becomes a failed state whose message carries the
    // prefix "Converting the model failed: ".
    EXPECT_EQ(
        manager->state(),
        ParakeetModelState::failed(QStringLiteral(
            "Converting the model failed: basic_string: construction from null is not valid")));
    // The manager is left at Idle, so a later load can start again.
    EXPECT_EQ(manager->stage(), ParakeetModelManager::Stage::Idle);
    // Nothing half-written is left; the archive stays for the next attempt.
    EXPECT_EQ(QDir(location().directory).entryList(QDir::Files),
              QStringList{"parakeet-tdt-0.6b-v3.nemo"});
}

TEST_F(ParakeetModelManagerTest, DamagedArchiveFailsTheRealConversionIsDeletedAndDownloadedAgain) {
    QFile golden(QStringLiteral(PARAKEET_GOLDEN_DIR "/tiny.nemo"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    const QByteArray intact = golden.readAll();
    QByteArray damaged = intact;
    // Bits flipped in the first tar headers (the reader then returns an entry without a name).
    damaged[516] = char(damaged[516] ^ 0x10);
    damaged[965] = char(damaged[965] ^ 0x80);
    damaged[3682] = char(damaged[3682] ^ 0x80);
    QDir().mkpath(location().directory);
    QFile out(archiveFile());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(damaged);
    out.close();
    // A crash of an earlier run left a half-written conversion behind.
    QFile stale(modelFile() + QStringLiteral(".converting.tmp-999999"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    // The native runtime is used here, because only real archive parsing reports the damage.
    ParakeetModelManager manager(std::make_shared<ParakeetNativeRuntime>(), location());
    load(manager);
    EXPECT_EQ(manager.state().kind, Kind::Failed);
    EXPECT_TRUE(manager.state().message.contains("is not a readable .nemo archive"))
        << manager.state().message.toStdString();
    EXPECT_TRUE(manager.state().message.contains("damaged and has been deleted"))
        << manager.state().message.toStdString();
    // Both the damaged archive and the leftover temporary file are removed, leaving the directory
    // empty.
    EXPECT_EQ(QDir(location().directory).entryList(QDir::Files), QStringList{});

    // The next attempt fetches the archive again instead of failing on the same bytes.
    server.redirect(kArchivePath,
                    kBlobPath,
                    {{"X-Linked-Size", QByteArray::number(intact.size())},
                     {"X-Linked-Etag", "\"" + sha256(intact) + "\""}});
    // Intact bytes are now served with their matching size and digest, and loading the same
    // manager succeeds.
    server.serve(kBlobPath, {intact, {}});
    load(manager);
    EXPECT_EQ(manager.state(), ParakeetModelState::ready())
        << manager.state().message.toStdString();
}

TEST_F(ParakeetModelManagerTest, AnArchiveTheEngineReadsButCannotConvertIsKept) {
    // A readable archive of another model: downloading it again would not help.
    script->convertError = QStringLiteral("the model's encoder is not one this engine implements");
    auto manager = makeManager();
    load(*manager);
    EXPECT_EQ(manager->state().kind, Kind::Failed);
    EXPECT_EQ(QDir(location().directory).entryList(QDir::Files),
              QStringList{"parakeet-tdt-0.6b-v3.nemo"});

    // With the Damaged error code the archive is deleted, while the same failure without that code
    // kept it above.
    script->convertErrorCode = ParakeetRuntime::Damaged;
    load(*manager);
    EXPECT_EQ(QDir(location().directory).entryList(QDir::Files), QStringList{});
}

TEST_F(ParakeetModelManagerTest, WithoutAServerChecksumThePublishedOneDecides) {
    // A mirror that states only the length of what it sends.
    server.serve("/mirror/parakeet-tdt-0.6b-v3.nemo", {archive, {}});
    struct Case {
        const char* name;
        QString sha256;
        qint64 bytes;
        // nullptr marks the case expected to reach Ready.
        const char* failure; // nullptr: ready
    };
    const Case cases[] = {
        {"the published file", QString::fromLatin1(sha256(archive)), archive.size(), nullptr},
        {"a damaged copy", QString::fromLatin1(sha256("other")), archive.size(), "is damaged"},
        {"another file",
         QString::fromLatin1(sha256(archive)),
         archive.size() + 1,
         "without a checksum, not the published file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so one case's files never affect the next.
        const parakeetfiles::Location where{dir.path() + QStringLiteral("/") + c.name,
                                            server.url("/mirror/parakeet-tdt-0.6b-v3.nemo"),
                                            c.sha256,
                                            c.bytes};
        ParakeetModelManager manager(std::make_shared<ScriptedParakeetRuntime>(script), where);
        load(manager);
        // In the case expected to succeed, the downloaded file matches both the published digest
        // and the published size.
        if (!c.failure) {
            EXPECT_EQ(manager.state(), ParakeetModelState::ready());
            continue;
        }
        EXPECT_EQ(manager.state().kind, Kind::Failed);
        EXPECT_TRUE(manager.state().message.contains(c.failure))
            << manager.state().message.toStdString();
        // Nothing unverified is kept, not even for a resume.
        EXPECT_TRUE(QDir(where.directory).entryList(QDir::Files).isEmpty())
            << QDir(where.directory).entryList(QDir::Files).join(' ').toStdString();
    }
}

TEST_F(ParakeetModelManagerTest, FailedWarmUpKeepsTheModelsButFails) {
    // createError fails only the warm-up stream, after the models have loaded.
    script->createError = QStringLiteral("out of memory");
    auto manager = makeManager();
    load(*manager);
    EXPECT_EQ(manager->state(), ParakeetModelState::failed(QStringLiteral("out of memory")));
    EXPECT_TRUE(manager->models());
    // The models remain, but isReady stays false because the warm-up failed.
    EXPECT_FALSE(manager->isReady());
}

TEST_F(ParakeetModelManagerTest, LoadDoesNothingWhileDownloadingOrReadyAndRetriesAfterFailure) {
    auto manager = makeManager();
    int stateChanges = 0;
    QObject::connect(manager.get(), &ParakeetModelManager::stateChanged, [&] { ++stateChanges; });

    // The server stalls its next response after 1000 bytes, holding the manager in Downloading.
    server.holdNextResponseAfter(1000);
    auto first = manager->load();
    ASSERT_TRUE(spinUntil([&] { return server.isHolding(); }));
    EXPECT_EQ(manager->state().kind, Kind::Downloading);
    const auto requestsWhileHeld = server.requests().size();
    // A second load while downloading resolves at once, sends no request and announces no state.
    EXPECT_TRUE(awaitFor(manager->load(), 1s)); // returns at once
    EXPECT_EQ(server.requests().size(), requestsWhileHeld);
    EXPECT_EQ(stateChanges, 1);

    server.release();
    ASSERT_TRUE(awaitFor(std::move(first), 10s));
    EXPECT_EQ(manager->state(), ParakeetModelState::ready());
    // The second state change is Ready, after the held response is released.
    EXPECT_EQ(stateChanges, 2);

    load(*manager);
    EXPECT_EQ(stateChanges, 2);
    // A load while Ready changes no state and loads the runtime no further time.
    EXPECT_EQ(script->loads, 1);

    // Failed: a new load starts over.
    auto broken = std::make_unique<ParakeetModelManager>(
        std::make_shared<ScriptedParakeetRuntime>(script),
        parakeetfiles::Location{dir.path() + QStringLiteral("/other"), server.url("/missing")});
    load(*broken);
    ASSERT_EQ(broken->state().kind, Kind::Failed);
    server.serve("/missing", {archive, {}});
    load(*broken);
    EXPECT_EQ(broken->state(), ParakeetModelState::ready());
}

TEST_F(ParakeetModelManagerTest, DestroyedWhileDownloadingEndsTheDownloadQuietly) {
    // The application quits while the model downloads: the manager goes, and with it the
    // connection, before the cancelled download resumes.
    QTcpServer silent; // takes the request and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    int accepted = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        // Each accepted socket is parented to the server so it stays open, and the request never
        // gets an answer.
        while (QTcpSocket* socket = silent.nextPendingConnection()) {
            socket->setParent(&silent);
            ++accepted;
        }
    });
    struct Row {
        const char* name;
        QUrl url;
        std::function<bool()> requested;
    };
    const Row rows[] = {
        {"waiting for the answer",
         QUrl(QStringLiteral("http://127.0.0.1:%1/model.nemo").arg(silent.serverPort())),
         [&] { return accepted > 0; }},
        {"part-way through the file",
         server.url(QString::fromLatin1(kArchivePath)),
         [&] { return server.isHolding(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A use after free shows only now and then: several rounds.
        for (int round = 0; round < 10; ++round) {
            // The accepted count and the server hold are reset before every round.
            accepted = 0;
            server.holdNextResponseAfter(1000);
            auto manager = std::make_unique<ParakeetModelManager>(
                std::make_shared<ScriptedParakeetRuntime>(script),
                parakeetfiles::Location{dir.path() + QStringLiteral("/quit"), row.url});
            auto loading = manager->load();
            ASSERT_TRUE(spinUntil(row.requested));
            // The manager is destroyed while its request is still pending, yet the load started
            // above must still resolve within 5 s.
            manager.reset();
            EXPECT_TRUE(awaitFor(std::move(loading), 5s));
            // Releasing the held response after the manager is gone, then spinning 20 ms, lets any
            // late network event run before the next round.
            server.release();
            spinUntil([] { return false; }, 20ms);
        }
    }
}

TEST_F(ParakeetModelManagerTest, ModelsAreReleasedAfterTheIdleTimeUnlessItIsZero) {
    auto manager = makeManager();
    // A new manager starts with kDefaultIdleRelease; the test then shortens it to 100 ms.
    EXPECT_EQ(manager->idleRelease(), ParakeetModelManager::kDefaultIdleRelease);
    manager->setIdleRelease(100ms);
    load(*manager);
    ASSERT_TRUE(manager->isReady());
    // Each use starts the idle time again.
    for (int i = 0; i < 3; ++i) {
        // Uses come every 50 ms, less than the 100 ms idle time, so no release happens during this
        // loop.
        spinUntil([] { return false; }, 50ms);
        manager->noteUse();
    }
    EXPECT_EQ(script->releases, 0);
    // Once uses stop, one release follows within the time limit.
    EXPECT_TRUE(spinUntil([&] { return script->releases == 1; }, 5s));
    // Still Ready: the next stream loads the weights again.
    EXPECT_TRUE(manager->isReady());
    EXPECT_TRUE(manager->models());

    // An idle time of zero turns the release off: after 300 ms the count stays at one.
    manager->setIdleRelease(0ms);
    manager->noteUse();
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(script->releases, 1);
}
