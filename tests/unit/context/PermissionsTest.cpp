#include "context/Permissions.h"

#include "Await.h"
#include "TestPulseServer.h"
#include "voice/pulse/PulseProbe.h"

#include <gtest/gtest.h>

using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::TestPulseServer;

TEST(Permissions, MicrophoneStatusFollowsTheAudioServer) {
    // An input: granted.
    {
        TestPulseServer server;
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        server.use();
        EXPECT_EQ(awaitFor(Permissions::microphoneStatus()), PermissionStatus::Granted);
        EXPECT_EQ(awaitFor(Permissions::requestMicrophone()), PermissionStatus::Granted);
    }
    // Only the monitor of an output: no input, denied.
    {
        TestPulseServer::Options options;
        options.sources.clear();
        options.nullSink = true;
        TestPulseServer server(options);
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        server.use();
        EXPECT_EQ(awaitFor(Permissions::microphoneStatus()), PermissionStatus::Denied);
    }
    // No audio server: not determined.
    qputenv("PULSE_SERVER", "unix:/nonexistent/wispen/native");
    EXPECT_EQ(awaitFor(Permissions::microphoneStatus()), PermissionStatus::NotDetermined);
    qunsetenv("PULSE_SERVER");
}

TEST(Permissions, RefusedAccessReadsAsDenied) {
    PulseProbe probe;
    probe.server = PulseProbe::Server::Refused;
    EXPECT_EQ(Permissions::microphoneStatus(probe), PermissionStatus::Denied);
}
