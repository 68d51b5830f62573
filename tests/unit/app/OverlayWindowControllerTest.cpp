#include "OverlayWindowController.h"

#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

// A view that reports nothing by itself: the test reports sizes for it.
constexpr auto kView = R"(import QtQuick
Item {
    property var overlay
    property bool translucent
    signal sizeReported(real width, real height)
    signal dragStarted()
    function reportSize() {}
}
)";

class OverlayWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile file(dir.filePath(QStringLiteral("View.qml")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kView);
        file.close();
        controller =
            std::make_unique<OverlayWindowController>(engine, QUrl::fromLocalFile(file.fileName()));
        area = QGuiApplication::primaryScreen()->availableGeometry();
    }

    QRect frame() const { return controller->window()->geometry(); }
    // The top-right corner the panel keeps by default.
    QPoint corner() const { return {area.right() + 1 - 12, area.top() + 8}; }

    QTemporaryDir dir;
    QQmlEngine engine;
    QObject model;
    std::unique_ptr<OverlayWindowController> controller;
    QRect area;
};

} // namespace

TEST_F(OverlayWindowControllerTest, ShowPlacesTheDefaultFrameAtTheTopRightUntilTheContentReports) {
    controller->show(model);
    EXPECT_EQ(frame(), QRect(corner().x() - 424, corner().y(), 424, 120));
    EXPECT_EQ(controller->window()->opacity(), 0.0) << "visible before the content reported";
}

TEST_F(OverlayWindowControllerTest, ReportedSizesAreClampedAndSmallChangesIgnored) {
    const qreal maxHeight = std::max<qreal>(400, area.height() / 2.0);
    struct Row {
        const char* name;
        QSizeF reported;
        QSize expected;
    };
    const Row rows[] = {
        {"too small", {50, 20}, {100, 48}},
        {"taller than the maximum", {424, 5000}, {424, int(maxHeight)}},
        {"ordinary", {400, 300}, {400, 300}},
        {"less than 2 px more in both", {401.5, 301}, {400, 300}},
        {"2 px taller", {400, 302}, {400, 302}},
    };
    controller->show(model);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller->contentSizeDidUpdate(row.reported);
        EXPECT_EQ(frame().size(), row.expected);
        EXPECT_EQ(frame().right() + 1, corner().x()) << "the right edge moved";
        EXPECT_EQ(frame().top(), corner().y()) << "the top edge moved";
    }
}

TEST_F(OverlayWindowControllerTest, ASecondShowStartsOverAtTheDefaultFrame) {
    controller->show(model);
    controller->contentSizeDidUpdate({424, 300});
    controller->show(model);
    EXPECT_EQ(frame(), QRect(corner().x() - 424, corner().y(), 424, 120));
    controller->contentSizeDidUpdate({424, 300});
    EXPECT_EQ(frame().size(), QSize(424, 300)) << "the new view's first report was ignored";
}

TEST_F(OverlayWindowControllerTest, DismissWithoutShowAndMakeKeyWithoutWindowDoNothing) {
    controller->dismiss();
    controller->makeKey();
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_FALSE(controller->isShown());
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
