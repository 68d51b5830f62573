#include "overlay/OverlayFormat.h"

#include "overlay/ToolStepsModel.h"
#include "status/StatusModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wispen;

TEST(OverlayFormat, TimesAndLabelsReadAsTheOverlayShowsThem) {
    struct Row {
        const char* name;
        QString actual;
        const char* expected;
    };
    const Row rows[] = {
        {"42 s", overlayformat::elapsed(42), "42s"},
        {"59 s", overlayformat::completed(59, 0), "Worked for 59s"},
        {"61 s, one step", overlayformat::completed(61, 1), "Worked for 1m 1s · 1 Tool Call"},
        {"65 s, three steps", overlayformat::completed(65, 3), "Worked for 1m 5s · 3 Tool Calls"},
        {"59 s ago", overlayformat::relativeTime(59), "just now"},
        {"90 s ago", overlayformat::relativeTime(90), "1 min ago"},
        {"3 h ago", overlayformat::relativeTime(3 * 3600), "180 min ago"},
        {"countdown 3", overlayformat::sendLabel(3), "3s · ⏎ Send"},
        {"no countdown", overlayformat::sendLabel(-1), "⏎ Send"},
        {"countdown 0", overlayformat::sendLabel(0), "⏎ Send"},
        {"screenshot",
         overlayformat::screenshotSource(QStringLiteral("AAA")),
         "data:image/jpeg;base64,AAA"},
        {"no screenshot", overlayformat::screenshotSource(std::nullopt), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, QString::fromUtf8(row.expected));
    }
}

TEST(ToolStepsModel, KeepsTheLastThreeAndInsertsNewStepsWithoutAReset) {
    ToolStepsModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QList<ToolStep> steps;
    for (int i = 1; i <= 5; ++i) {
        steps << ToolStep{QStringLiteral("Read"), QStringLiteral("f%1").arg(i), i == 4};
        model.setSteps(steps);
    }
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserts.count(), 5);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.total(), 5);
    const auto label = [&](int row) {
        return model.data(model.index(row), ToolStepsModel::LabelRole).toString();
    };
    EXPECT_EQ(label(0), QStringLiteral("Read f3"));
    EXPECT_EQ(label(1), QStringLiteral("⚠ Read f4"));
    EXPECT_EQ(label(2), QStringLiteral("Read f5"));
    EXPECT_FALSE(model.data(model.index(1), ToolStepsModel::IsLastRole).toBool());
    EXPECT_TRUE(model.data(model.index(2), ToolStepsModel::IsLastRole).toBool());

    model.setSteps({}); // a new message starts with no steps
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.total(), 0);
}

TEST(StatusModel, EachConnectionStateHasItsTextAndDot) {
    struct Row {
        ConnectionState state;
        const char* text;
        QColor dot;
    };
    const Row rows[] = {
        {ConnectionState::connected(), "Connected", QColor(0x34, 0xc7, 0x59)},
        {ConnectionState::connecting(), "Connecting...", QColor(0xff, 0xcc, 0x00)},
        {ConnectionState::disconnected(), "Disconnected", QColor(0xff, 0x3b, 0x30)},
        {ConnectionState::pairingRequired(QStringLiteral("r1")),
         "Pairing Required",
         QColor(0xff, 0x95, 0x00)},
        {ConnectionState::authFailed(QString()), "Auth Failed: ", QColor(0xff, 0x3b, 0x30)},
        {ConnectionState::authFailed(QStringLiteral("bad token")),
         "Auth Failed: bad token",
         QColor(0xff, 0x3b, 0x30)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(StatusModel::connectionText(row.state), QString::fromUtf8(row.text));
        EXPECT_EQ(StatusModel::dotColor(row.state), row.dot);
    }
}
