#include "gateway/JsonValue.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace wispen;
using Kind = JsonValue::Kind;

namespace {

JsonValue decode(const char* json) {
    // Wrapped in an array so scalars parse as documents.
    const auto document = QJsonDocument::fromJson(QByteArray("[") + json + "]");
    auto value = JsonValue::fromJson(document.array().at(0));
    EXPECT_TRUE(value.ok()) << json;
    return value ? value.value() : JsonValue();
}

QByteArray encode(const JsonValue& value) {
    return QJsonDocument(QJsonArray{value.toJson()}).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(JsonValue, DecodesEachKindInOrder) {
    struct Row {
        const char* json;
        Kind kind;
    };
    const Row rows[] = {
        {"null", Kind::Null},
        {"true", Kind::Bool},
        {"3", Kind::Int},
        {"-9223372036854775808", Kind::Int},
        {"2.5", Kind::Double},
        {"1e300", Kind::Double},
        {"\"3\"", Kind::String},
        {"[1, \"a\", null]", Kind::List},
        {"{\"a\": {\"b\": [true]}}", Kind::Map},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(decode(row.json).kind(), row.kind);
    }
    EXPECT_EQ(decode("3").toInt(), 3);
    EXPECT_EQ(decode("2.5").toDouble(), 2.5);
}

TEST(JsonValue, KindsAreNeverCoerced) {
    const JsonValue nested =
        decode(R"({"one": 1, "text": "1", "flag": true, "mixed": {"a": "x", "b": 2}})");
    const auto map = nested.toMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->value("one").toBool(), std::nullopt);
    EXPECT_EQ(map->value("one").toString(), std::nullopt);
    EXPECT_EQ(map->value("one").toDouble(), std::nullopt);
    EXPECT_EQ(map->value("text").toInt(), std::nullopt);
    EXPECT_EQ(map->value("flag").toInt(), std::nullopt);
    // A map whose values are not all strings is still a map.
    const auto mixed = map->value("mixed").toMap();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->value("a").toString(), "x");
    EXPECT_EQ(mixed->value("b").toInt(), 2);
}

TEST(JsonValue, UndefinedIsUnsupported) {
    const auto value = JsonValue::fromJson(QJsonValue(QJsonValue::Undefined));
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message, "Unsupported type");
}

TEST(JsonValue, EncodesIntegersAsIntegersAndNestsValues) {
    EXPECT_EQ(encode(20), "[20]");
    EXPECT_EQ(encode(qint64(9007199254740993LL)), "[9007199254740993]");
    EXPECT_EQ(encode(true), "[true]");
    EXPECT_EQ(encode(2.5), "[2.5]");
    EXPECT_EQ(encode(JsonValue()), "[null]");
    EXPECT_EQ(encode(JsonMap{{"list", JsonList{1, "a", JsonMap{{"b", false}}}}}),
              R"([{"list":[1,"a",{"b":false}]}])");
}

TEST(JsonValue, RoundTripsThroughJson) {
    const JsonValue value = JsonMap{{"n", qint64(-5)},
                                    {"d", 0.25},
                                    {"s", "text"},
                                    {"l", JsonList{JsonValue(), true}},
                                    {"m", JsonMap{{"k", "v"}}}};
    const auto decoded = JsonValue::fromJson(value.toJson());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), value);
}

TEST(JsonValue, TextIsThePlainValue) {
    EXPECT_EQ(JsonValue("plain").text(), "plain");
    EXPECT_EQ(JsonValue(42).text(), "42");
    EXPECT_EQ(JsonValue(JsonMap{{"a", 1}}).text(), R"({"a":1})");
}
