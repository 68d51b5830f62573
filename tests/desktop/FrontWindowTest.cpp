#include "Await.h"
#include "DesktopHelpers.h"
#include "context/FrontWindowInfo.h"
#include "context/ScreenshotCapture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

using namespace wispen;
using namespace wispen::test;

namespace {

struct JpegSize {
    int width = 0;
    int height = 0;
};

std::optional<JpegSize> jpegSize(const QByteArray& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int rc = tjDecompressHeader3(handle,
                                       reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                       static_cast<unsigned long>(jpeg.size()),
                                       &width,
                                       &height,
                                       &subsampling,
                                       &colorspace);
    tjDestroy(handle);
    if (rc != 0) {
        return std::nullopt;
    }
    return JpegSize{width, height};
}

class FrontWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inDesktopSession()) {
            GTEST_SKIP() << "needs scripts/desktop-session";
        }
    }
};

} // namespace

TEST_F(FrontWindow, XtermIsFoundAndCapturedAtItsPixelSize) {
    Program xterm(QStringLiteral("xterm"),
                  {QStringLiteral("-geometry"), QStringLiteral("90x30+40+50")});
    const auto active = xterm.waitUntilActive(std::chrono::seconds(10));
    ASSERT_TRUE(active);

    const auto window = FrontWindowInfo::current();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowNumber, *active);
    EXPECT_EQ(window->ownerPID, xterm.pid());
    EXPECT_GT(window->bounds.width(), 200);
    EXPECT_GT(window->bounds.height(), 200);
    // Placed where asked (the frame's title bar pushes the client down, not left).
    EXPECT_GE(window->bounds.x(), 40);
    EXPECT_GE(window->bounds.y(), 50);

    const auto jpeg = awaitFor(ScreenshotCapture::capture(true), std::chrono::seconds(10));
    ASSERT_TRUE(jpeg && *jpeg);
    const auto size = jpegSize(**jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, int(window->bounds.width()));
    EXPECT_EQ(size->height, int(window->bounds.height()));

    const auto full = awaitFor(ScreenshotCapture::capture(false), std::chrono::seconds(10));
    ASSERT_TRUE(full && *full);
    const auto fullSize = jpegSize(**full);
    ASSERT_TRUE(fullSize);
    EXPECT_EQ(fullSize->width, 1280);
    EXPECT_EQ(fullSize->height, 800);
}

TEST_F(FrontWindow, NarrowWindowIsSkippedAndTheCaptureFallsBackToTheScreen) {
    Program narrow(fixturePath(), {QStringLiteral("--size"), QStringLiteral("150x600")});
    ASSERT_TRUE(narrow.waitUntilActive(std::chrono::seconds(10)));
    EXPECT_FALSE(FrontWindowInfo::current());

    const auto jpeg = awaitFor(ScreenshotCapture::capture(true), std::chrono::seconds(10));
    ASSERT_TRUE(jpeg && *jpeg);
    const auto size = jpegSize(**jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1280);
    EXPECT_EQ(size->height, 800);
}

TEST_F(FrontWindow, OverlayHiddenByTheHookIsNotInThePicture) {
    // A stand-in for the overlay: a red window over the whole screen, kept above by the server.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t overlay = xcb_generate_id(c);
    const std::uint32_t values[] = {0xFF0000u, 1u};
    xcb_create_window(c,
                      XCB_COPY_FROM_PARENT,
                      overlay,
                      screen->root,
                      0,
                      0,
                      1280,
                      800,
                      0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, overlay);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto centreIsRed = [](const QByteArray& jpeg) {
        tjhandle handle = tjInitDecompress();
        std::vector<unsigned char> rgb(1280 * 800 * 3);
        const int rc = tjDecompress2(handle,
                                     reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                     static_cast<unsigned long>(jpeg.size()),
                                     rgb.data(),
                                     1280,
                                     0,
                                     800,
                                     TJPF_RGB,
                                     0);
        tjDestroy(handle);
        EXPECT_EQ(rc, 0);
        const unsigned char* p = &rgb[(400 * 1280 + 640) * 3];
        return p[0] > 200 && p[1] < 60 && p[2] < 60;
    };

    const auto shown = awaitFor(ScreenshotCapture::capture(false), std::chrono::seconds(10));
    ASSERT_TRUE(shown && *shown);
    EXPECT_TRUE(centreIsRed(**shown));

    std::vector<bool> calls;
    ScreenshotCapture::setOverlayHider([&](bool hidden) -> QCoro::Task<> {
        calls.push_back(hidden);
        if (hidden) {
            xcb_unmap_window(c, overlay);
        } else {
            xcb_map_window(c, overlay);
        }
        // The window is gone once the server has handled the request.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        co_return;
    });
    const auto hidden = awaitFor(ScreenshotCapture::capture(false), std::chrono::seconds(10));
    ScreenshotCapture::setOverlayHider({});
    ASSERT_TRUE(hidden && *hidden);
    EXPECT_FALSE(centreIsRed(**hidden));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    xcb_disconnect(c);
}
