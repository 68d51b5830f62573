#include "session/SystemSound.h"

#include "Await.h"
#include "TestPulseServer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::spinUntil;
using wispen::test::TestPulseServer;

// The send chime reaches the sound server: the theme has the sound, and libcanberra a backend for
// PulseAudio (or PipeWire's pulse server).
TEST(SystemSound, TheSendChimePlaysOnTheSoundServer) {
    // libcanberra remembers what it looked up (also what it did not find) in the cache folder.
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    TestPulseServer server(TestPulseServer::Options{{}, /*nullSink=*/true});
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    server.use();
    SystemSound::play(QStringLiteral("Glass"));
    EXPECT_TRUE(spinUntil([&] { return server.playbackStreams() > 0; }, 5s))
        << "no playback stream: the sound theme or libcanberra's PulseAudio backend is missing";
    server.stop();
}
