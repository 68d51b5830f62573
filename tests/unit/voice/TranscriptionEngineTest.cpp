#include "voice/TranscriptionEngine.h"

#include <gtest/gtest.h>

using namespace wispen;

TEST(TranscriptState, FullJoinsCommittedAndVolatileText) {
    const std::vector<std::pair<TranscriptState, QString>> cases{
        {{}, ""},
        {{"hello", "", false}, "hello"},
        {{"", "world", false}, "world"},
        {{"hello", "world", true}, "hello world"},
    };
    for (const auto& [state, full] : cases) {
        EXPECT_EQ(state.full(), full);
    }
}

TEST(TranscriptState, AConfirmingUpdateLeavesNoVolatileTail) {
    EXPECT_EQ(TranscriptState::fromUpdate({"tail", true, "all of it"}),
              (TranscriptState{"all of it", "", false}));
    EXPECT_EQ(TranscriptState::fromUpdate({"tail", false, "so far"}),
              (TranscriptState{"so far", "tail", false}));
}

TEST(TranscriptionEngineType, RoundTripsExactlyItsThreeRawValuesInOrder) {
    QStringList raw;
    for (const auto type : transcriptionEngineType::kAll) {
        raw << transcriptionEngineType::toString(type);
        EXPECT_EQ(transcriptionEngineType::fromString(raw.back()), type);
    }
    EXPECT_EQ(raw, (QStringList{"auto", "apple", "parakeet"}));
    for (const char* bad : {"", "Auto", "system-speech", "apple ", "whisper"}) {
        EXPECT_EQ(transcriptionEngineType::fromString(bad), std::nullopt) << bad;
    }
}
