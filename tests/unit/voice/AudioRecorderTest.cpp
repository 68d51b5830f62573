// The recorder against a real PulseAudio server of the test's own, fed through pipe sources.
#include "voice/AudioRecorder.h"

#include "Await.h"
#include "TestPulseServer.h"

#include <QElapsedTimer>

#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

using namespace wispen;
using namespace std::chrono_literals;
using wispen::test::awaitFor;
using wispen::test::spinUntil;
using wispen::test::TestPulseServer;

namespace {

// Collects buffers from the capture thread.
struct Captured {
    std::mutex mutex;
    std::vector<PcmBuffer> buffers;

    AudioRecorder::BufferHandler handler() {
        return [this](const PcmBuffer& buffer) {
            std::lock_guard lock(mutex);
            buffers.push_back(buffer);
        };
    }
    std::size_t sampleCount() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& b : buffers) {
            n += b.samples().size();
        }
        return n;
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex);
        std::vector<float> all;
        for (const auto& b : buffers) {
            all.insert(all.end(), b.samples().begin(), b.samples().end());
        }
        return all;
    }
};

// A signal with no zero samples, so it stands out from the silence a source may add.
std::vector<float> tone(std::size_t frames, int channels) {
    std::vector<float> samples(frames * std::size_t(channels));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f + 0.25f * float(std::sin(double(i) * 0.01)) + float(i % 7) * 1e-3f;
    }
    return samples;
}

class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPulseServer::Options options;
        options.sources = {{QStringLiteral("testmic"), 48000, 2},
                           {QStringLiteral("othermic"), 16000, 1}};
        server = std::make_unique<TestPulseServer>(options);
        ASSERT_TRUE(server->start()) << server->error().toStdString();
        server->use();
    }

    std::unique_ptr<TestPulseServer> server;
    AudioRecorder recorder;
    Captured captured;
};

} // namespace

TEST_F(AudioRecorderTest, RecordsTheDefaultSourceUnchangedIn2048FrameBuffers) {
    const auto started = awaitFor(recorder.start(std::nullopt, captured.handler()));
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->ok()) << started->error().message.toStdString();
    EXPECT_EQ((*started)->sampleRate, 48000);
    EXPECT_EQ((*started)->channels, 2);
    EXPECT_EQ((*started)->deviceName, "testmic");
    EXPECT_TRUE(recorder.isRecording());

    const std::vector<float> fed = tone(48000, 2);
    server->feed(QStringLiteral("testmic"), fed);
    // More after it, so the fed samples all land in whole buffers.
    server->feed(QStringLiteral("testmic"), std::vector<float>(4 * 2048 * 2, 0.25f));
    ASSERT_TRUE(spinUntil([&] { return captured.sampleCount() >= fed.size(); }, 10s))
        << captured.sampleCount() << " of " << fed.size() << " samples";
    recorder.stop();
    EXPECT_FALSE(recorder.isRecording());

    {
        std::lock_guard lock(captured.mutex);
        for (std::size_t i = 0; i + 1 < captured.buffers.size(); ++i) {
            EXPECT_EQ(captured.buffers[i].frames(), 2048);
            EXPECT_EQ(captured.buffers[i].sampleRate(), 48000);
            EXPECT_EQ(captured.buffers[i].channels(), 2);
        }
    }
    // The fed samples come out bit for bit, in order, after whatever the source gave before.
    const std::vector<float> all = captured.samples();
    const auto first = std::find(all.begin(), all.end(), fed.front());
    ASSERT_NE(first, all.end());
    ASSERT_GE(std::size_t(all.end() - first), fed.size());
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), first));
}

TEST_F(AudioRecorderTest, RecordsTheSourceWithTheGivenIndexInItsOwnFormat) {
    const auto index = server->sourceIndex(QStringLiteral("othermic"));
    ASSERT_TRUE(index);
    const auto started = awaitFor(recorder.start(*index, captured.handler()));
    ASSERT_TRUE(started && started->ok());
    EXPECT_EQ((*started)->deviceID, *index);
    EXPECT_EQ((*started)->sampleRate, 16000);
    EXPECT_EQ((*started)->channels, 1);

    const std::vector<float> fed = tone(8000, 1);
    server->feed(QStringLiteral("othermic"), fed);
    server->feed(QStringLiteral("othermic"), std::vector<float>(4 * 2048, 0.25f));
    ASSERT_TRUE(spinUntil([&] { return captured.sampleCount() >= fed.size(); }, 10s))
        << captured.sampleCount() << " of " << fed.size() << " samples";
    recorder.stop();
    const std::vector<float> all = captured.samples();
    const auto first = std::find(all.begin(), all.end(), fed.front());
    ASSERT_GE(std::size_t(all.end() - first), fed.size());
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), first));
}

TEST_F(AudioRecorderTest, StartFailsWithAClearReason) {
    struct Case {
        const char* name;
        std::optional<quint32> device;
        QString server;
        QString message;
    };
    const std::vector<Case> cases{
        {"unknown source", 4242, {}, "No audio input with index 4242"},
        {"no audio server",
         std::nullopt,
         "unix:/nonexistent/wispen/native",
         "Cannot connect to the audio server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.server.isEmpty()) {
            qputenv("PULSE_SERVER", c.server.toUtf8());
        }
        const auto started = awaitFor(recorder.start(c.device, captured.handler()));
        ASSERT_TRUE(started);
        ASSERT_FALSE(started->ok());
        EXPECT_TRUE(started->error().message.startsWith(c.message))
            << started->error().message.toStdString();
        EXPECT_FALSE(recorder.isRecording());
        server->use();
    }
}

TEST_F(AudioRecorderTest, StopDuringCaptureReturnsPromptlyAndNoBufferFollows) {
    ASSERT_TRUE(awaitFor(recorder.start(std::nullopt, captured.handler()))->ok());
    server->feed(QStringLiteral("testmic"), tone(48000 * 3, 2));
    ASSERT_TRUE(spinUntil([&] { return captured.sampleCount() > 0; }, 10s));

    QElapsedTimer timer;
    timer.start();
    recorder.stop();
    // Promptly: the capture loop wakes at once; a loop left blocking would never return.
    EXPECT_LT(timer.elapsed(), 2000);
    const std::size_t atStop = captured.sampleCount();
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(captured.sampleCount(), atStop);

    recorder.stop(); // harmless when idle
    AudioRecorder idle;
    idle.stop();
    EXPECT_FALSE(idle.isRecording());
}
