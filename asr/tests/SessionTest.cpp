// The streaming session and offline transcription on the golden tiny model.

#include "TestData.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <parakeet/parakeet.h>
#include <unistd.h>

namespace parakeet {
namespace {

const std::string kGolden = PARAKEET_GOLDEN_DIR;
const std::string kGoldenText = "kglsssns,erzzzzzzzznenb";

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_path = (std::filesystem::temp_directory_path() /
                  ("parakeet-session-" + std::to_string(::getpid()) + ".parakeet"))
                     .string();
        if (convertNemo(kGolden + "/tiny.nemo", s_path, {}).ok()) {
            s_model = Model::load(s_path, {}, nullptr).release();
        }
    }
    static void TearDownTestSuite() {
        delete s_model;
        std::filesystem::remove(s_path);
    }
    void SetUp() override {
        ASSERT_NE(s_model, nullptr);
        m_audio = test::readRaw<float>(kGolden + "/audio.bin");
        // A longer utterance: the golden audio three times.
        m_long = m_audio;
        m_long.insert(m_long.end(), m_audio.begin(), m_audio.end());
        m_long.insert(m_long.end(), m_audio.begin(), m_audio.end());
    }

    static Params params(float chunk = 1.2f, float left = 2.4f, float right = 0.8f) {
        Params p = defaultParams();
        p.threads = 1;
        p.chunkSeconds = chunk;
        p.leftContextSeconds = left;
        p.rightContextSeconds = right;
        return p;
    }

    std::unique_ptr<Session> session(const Params& p) {
        Status st;
        auto s = Session::create(*s_model, p, &st);
        EXPECT_NE(s, nullptr) << st.message;
        return s;
    }

    struct Streamed {
        std::vector<Update> updates;
        std::string text;
    };

    Streamed stream(Session& s,
                    const std::vector<float>& audio,
                    std::size_t piece,
                    int rate = 16000,
                    int channels = 1) {
        Streamed out;
        const std::size_t frames = audio.size() / static_cast<std::size_t>(channels);
        for (std::size_t k = 0; k < frames; k += piece) {
            const std::size_t n = std::min(piece, frames - k);
            EXPECT_TRUE(
                s.feed(audio.data() + k * channels, n, rate, channels, [&](const Update& u) {
                     out.updates.push_back(u);
                 }).ok());
        }
        EXPECT_TRUE(s.finish(&out.text).ok());
        return out;
    }

    static inline std::string s_path;
    static inline Model* s_model = nullptr;
    std::vector<float> m_audio, m_long;
};

TEST_F(SessionTest, StreamShorterThanOneChunkEqualsTheOfflineTranscript) {
    auto s = session(params(30.0f));
    const Streamed r = stream(*s, m_audio, 1000);
    EXPECT_TRUE(r.updates.empty());
    EXPECT_EQ(r.text, kGoldenText);
}

TEST_F(SessionTest, UpdatesDoNotDependOnHowTheAudioIsCutIntoBuffers) {
    auto a = session(params());
    auto b = session(params());
    const Streamed whole = stream(*a, m_long, m_long.size());
    const Streamed pieces = stream(*b, m_long, 333);
    EXPECT_FALSE(whole.updates.empty());
    EXPECT_EQ(whole.updates, pieces.updates);
    EXPECT_EQ(whole.text, pieces.text);
    EXPECT_FALSE(whole.text.empty());
}

TEST_F(SessionTest, ConfirmedTextOnlyGrowsAndStartsTheFinalText) {
    auto s = session(params(0.8f, 1.6f, 0.8f));
    const Streamed r = stream(*s, m_long, 1600);
    ASSERT_GE(r.updates.size(), 3u);
    std::string previous;
    for (const Update& u : r.updates) {
        EXPECT_EQ(u.confirmed.compare(0, previous.size(), previous), 0)
            << previous << " -> " << u.confirmed;
        EXPECT_EQ(r.text.compare(0, u.confirmed.size(), u.confirmed), 0)
            << u.confirmed << " vs " << r.text;
        previous = u.confirmed;
    }
    EXPECT_NE(r.updates.back().unconfirmed, "");
}

TEST_F(SessionTest, StereoIsMixedDownAndOtherRatesAreResampled) {
    auto mono = session(params());
    const Streamed reference = stream(*mono, m_long, 1600);

    std::vector<float> stereo;
    for (float x : m_long) {
        stereo.push_back(x);
        stereo.push_back(x);
    }
    auto st = session(params());
    EXPECT_EQ(stream(*st, stereo, 1600, 16000, 2).text, reference.text);

    // 48 kHz: the stream's resampler and the offline path's give the same transcript.
    std::vector<float> high(m_long.size() * 3);
    for (std::size_t k = 0; k < high.size(); ++k) {
        const std::size_t i = k / 3;
        const float a = m_long[i], b = i + 1 < m_long.size() ? m_long[i + 1] : 0.0f;
        high[k] = a + (b - a) * static_cast<float>(k % 3) / 3.0f;
    }
    Params longWindow = params(30.0f);
    auto streamed = session(longWindow);
    const Streamed r = stream(*streamed, high, 4800, 48000);
    Transcript offline;
    ASSERT_TRUE(session(longWindow)->transcribe(high.data(), high.size(), 48000, &offline).ok());
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(r.text, offline.text);
}

TEST_F(SessionTest, CancelDropsEverythingAndTheSessionStartsAfresh) {
    auto s = session(params());
    // Cancelled while idle: the audio fed so far is gone.
    ASSERT_TRUE(s->feed(m_long.data(), m_long.size() / 2, 16000).ok());
    s->cancel();
    std::string text = "unchanged";
    ASSERT_TRUE(s->finish(&text).ok());
    EXPECT_EQ(text, "");
    EXPECT_EQ(s->lastUpdate(), Update{});

    // Cancelled while a feed is running (from its update callback): the feed stops.
    Status st =
        s->feed(m_long.data(), m_long.size(), 16000, 1, [&](const Update&) { s->cancel(); });
    EXPECT_EQ(st.code, ErrorCode::Cancelled);
    ASSERT_TRUE(s->finish(&text).ok());
    EXPECT_EQ(text, "");

    // And the next utterance is recognised as by a new session.
    auto fresh = session(params());
    EXPECT_EQ(stream(*s, m_long, 1600).text, stream(*fresh, m_long, 1600).text);
}

TEST_F(SessionTest, AfterPrepareFinishNoChunkRunsAndFinishDecodesAllTheRest) {
    // A left context longer than the audio: the final window reaches back to the start.
    const Params p = params(0.4f, 30.0f, 0.4f);
    Transcript offline;
    ASSERT_TRUE(session(p)->transcribe(m_long.data(), m_long.size(), 16000, &offline).ok());
    ASSERT_FALSE(offline.text.empty());
    auto s = session(p);
    int updates = 0;
    auto count = [&](const Update&) { ++updates; };

    // Before the first chunk is complete: later audio is only stored, none of it is lost, and
    // the final window covers it all, which is the offline transcript.
    const std::size_t first = 8000; // less than chunk + right context
    ASSERT_TRUE(s->feed(m_long.data(), first, 16000, 1, count).ok());
    s->prepareFinish();
    ASSERT_TRUE(s->feed(m_long.data() + first, m_long.size() - first, 16000, 1, count).ok());
    EXPECT_EQ(updates, 0);
    std::string text;
    ASSERT_TRUE(s->finish(&text).ok());
    EXPECT_EQ(text, offline.text);

    // Called from an update: the running feed computes no further chunk, and the confirmed
    // text stays the start of the final text.
    Update seen;
    ASSERT_TRUE(s->feed(m_long.data(), m_long.size(), 16000, 1, [&](const Update& u) {
                     ++updates;
                     seen = u;
                     s->prepareFinish();
                 }).ok());
    EXPECT_EQ(updates, 1);
    ASSERT_TRUE(s->finish(&text).ok());
    EXPECT_EQ(text.compare(0, seen.confirmed.size(), seen.confirmed), 0) << text;

    // finish() ends the hurry: the next utterance streams in chunks again.
    EXPECT_FALSE(stream(*s, m_long, 1600).updates.empty());
}

TEST_F(SessionTest, LongOfflineAudioIsTranscribedInChunksLikeTheStream) {
    Params p = params();
    p.maxOfflineSeconds = 2.0f;
    auto offline = session(p);
    Transcript t;
    ASSERT_TRUE(offline->transcribe(m_long.data(), m_long.size(), 16000, &t).ok());
    auto streaming = session(p);
    EXPECT_EQ(t.text, stream(*streaming, m_long, 1600).text);
    ASSERT_FALSE(t.tokens.empty());
    for (std::size_t k = 1; k < t.tokens.size(); ++k) {
        EXPECT_GE(t.tokens[k].frame, t.tokens[k - 1].frame);
    }
    EXPECT_LE(t.tokens.back().frame, static_cast<int>(m_long.size() / 1280));
}

TEST_F(SessionTest, BadArgumentsAreRejected) {
    Status st;
    Params p = params(0.0f);
    EXPECT_EQ(Session::create(*s_model, p, &st), nullptr);
    EXPECT_EQ(st.code, ErrorCode::InvalidArgument);
    p = params();
    p.threads = 0;
    EXPECT_EQ(Session::create(*s_model, p, &st), nullptr);

    auto s = session(params());
    EXPECT_EQ(s->feed(m_audio.data(), m_audio.size(), 0).code, ErrorCode::InvalidArgument);
    EXPECT_EQ(s->feed(nullptr, 10, 16000).code, ErrorCode::InvalidArgument);
    Transcript t;
    EXPECT_EQ(s->transcribe(m_audio.data(), m_audio.size(), -1, &t).code,
              ErrorCode::InvalidArgument);
    // Empty and very short input give empty text, not an error.
    EXPECT_TRUE(s->transcribe(m_audio.data(), 0, 16000, &t).ok());
    EXPECT_EQ(t.text, "");
    EXPECT_TRUE(s->transcribe(m_audio.data(), 100, 16000, &t).ok());
    EXPECT_EQ(t.text, "");
}

} // namespace
} // namespace parakeet
