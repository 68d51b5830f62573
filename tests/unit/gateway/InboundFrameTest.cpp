#include "gateway/InboundFrame.h"

#include <gtest/gtest.h>

using namespace wispen;

TEST(InboundFrame, DecodesAResponseWithOnlyWhatItCarries) {
    const auto frame = InboundFrame::decode(
        R"({"type":"res","id":"abc","ok":true,"payload":{"server":{"version":"1"},"gone":null}})");
    ASSERT_TRUE(frame.ok()) << qPrintable(frame.error().message);
    EXPECT_EQ(frame->type, "res");
    EXPECT_EQ(frame->id, "abc");
    EXPECT_EQ(frame->ok, true);
    EXPECT_FALSE(frame->error);
    EXPECT_FALSE(frame->event);
    ASSERT_TRUE(frame->payload);
    EXPECT_TRUE(frame->payload->value("server").toMap());
    // A member holding null is a present null value.
    ASSERT_TRUE(frame->payload->contains("gone"));
    EXPECT_TRUE(frame->payload->value("gone").isNull());
}

TEST(InboundFrame, NullMembersCountAsAbsent) {
    const auto frame = InboundFrame::decode(
        R"({"type":"event","event":"tick","payload":null,"id":null,"ok":null})");
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(frame->payload);
    EXPECT_FALSE(frame->id);
    EXPECT_FALSE(frame->ok);
    EXPECT_EQ(frame->event, "tick");
}

TEST(InboundFrame, DecodesTheErrorObject) {
    const auto frame = InboundFrame::decode(
        R"({"type":"res","id":"1","ok":false,"error":{"code":"NOT_PAIRED","message":"m","details":{"requestId":"r","n":2}}})");
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(frame->error);
    EXPECT_EQ(frame->error->code, "NOT_PAIRED");
    EXPECT_EQ(frame->error->message, "m");
    ASSERT_TRUE(frame->error->details);
    EXPECT_EQ(frame->error->details->value("requestId").toString(), "r");
    EXPECT_EQ(frame->error->details->value("n").toInt(), 2);
}

TEST(InboundFrame, MalformedFramesFailAsAWhole) {
    const char* rows[] = {
        "not json",
        "[1,2]",
        R"({"id":"1","ok":true})",
        R"({"type":3})",
        R"({"type":"res","payload":[1]})",
        R"({"type":"res","payload":"x"})",
        R"({"type":"res","ok":"true"})",
        R"({"type":"res","ok":1})",
        R"({"type":"res","id":7})",
        R"({"type":"event","event":{}})",
        R"({"type":"res","error":"bad"})",
        R"({"type":"res","error":{"details":[1]}})",
        R"({"type":"res","error":{"code":5}})",
    };
    for (const char* json : rows) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(InboundFrame::decode(json).ok());
    }
}

TEST(InboundFrame, UnknownTypesAndMembersStillDecode) {
    const auto frame = InboundFrame::decode(R"({"type":"hello","seq":4,"extra":{"a":[]}})");
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->type, "hello");
}
