#include "gateway/RequestFrame.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wispen;

TEST(RequestFrame, EncodesAllFourKeysCompactly) {
    const RequestFrame frame = RequestFrame::make(
        "agent.wait", JsonMap{{"runId", "r1"}, {"timeoutMs", 120000}, {"b", true}});
    const QByteArray bytes = frame.encode();
    EXPECT_FALSE(bytes.contains(' ')) << bytes.constData();
    EXPECT_FALSE(bytes.contains('\n'));
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(object.keys(), (QStringList{"id", "method", "params", "type"}));
    EXPECT_EQ(object.value("type").toString(), "req");
    EXPECT_EQ(object.value("id").toString(), frame.id);
    EXPECT_EQ(object.value("method").toString(), "agent.wait");
    EXPECT_TRUE(bytes.contains(R"("timeoutMs":120000)")) << bytes.constData();
    EXPECT_TRUE(bytes.contains(R"("b":true)"));
}

TEST(RequestFrame, EmptyParamsAreAnEmptyObject) {
    EXPECT_TRUE(RequestFrame::make("health").encode().contains(R"("params":{})"));
}

TEST(RequestFrame, IdsAreFreshLowerCaseUuids) {
    static const QRegularExpression uuid(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const QString first = RequestFrame::make("health").id;
    const QString second = RequestFrame::make("health").id;
    EXPECT_TRUE(uuid.match(first).hasMatch()) << qPrintable(first);
    EXPECT_TRUE(uuid.match(second).hasMatch()) << qPrintable(second);
    EXPECT_NE(first, second);
}
