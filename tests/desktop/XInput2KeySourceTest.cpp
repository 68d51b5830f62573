#include "input/xinput2/XInput2KeySource.h"

#include "Await.h"
#include "DesktopHelpers.h"
#include "input/PushToTalk.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

using namespace wispen;
using namespace wispen::test;

namespace {

class XInput2Keys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inDesktopSession()) {
            GTEST_SKIP() << "needs scripts/desktop-session";
        }
        ASSERT_TRUE(XInput2KeySource::isAvailable());
        ASSERT_TRUE(m_keyboard.isOpen());
    }

    void start(std::uint16_t keyCode) {
        auto source = std::make_unique<XInput2KeySource>();
        m_ptt = std::make_unique<PushToTalk>(std::move(source));
        m_ptt->start(keyCode);
        ASSERT_TRUE(m_ptt->source()->isActive()) << m_ptt->source()->errorString().toStdString();
    }

    // Presses, then waits until the X server has delivered what it produced.
    void tap(int key) {
        m_keyboard.press(key);
        m_keyboard.release(key);
    }

    // The events that arrive within a short settle time after the last injection.
    std::vector<PTTEvent> collect(std::size_t expected) {
        std::vector<PTTEvent> out;
        spinUntil([&] { return m_ptt->events().size() >= expected; }, std::chrono::seconds(3));
        // Anything more than expected would come right behind.
        spinUntil([] { return false; }, std::chrono::milliseconds(150));
        while (m_ptt->events().size() > 0) {
            out.push_back(**awaitFor(m_ptt->events().next()));
        }
        return out;
    }

    XTestKeyboard m_keyboard;
    std::unique_ptr<PushToTalk> m_ptt;
};

} // namespace

TEST_F(XInput2Keys, ConfiguredKeyBeginsEndsAndEscapeCancels) {
    start(54); // Right Super
    m_keyboard.press(KEY_RIGHTMETA);
    m_keyboard.release(KEY_RIGHTMETA);
    EXPECT_EQ(collect(2),
              (std::vector<PTTEvent>{PTTEvent::began(false, false), PTTEvent::ended()}));

    // Shift held at key-down is reported; Control pressed afterwards is not.
    m_keyboard.press(KEY_LEFTSHIFT);
    m_keyboard.press(KEY_RIGHTMETA);
    m_keyboard.press(KEY_LEFTCTRL);
    m_keyboard.release(KEY_LEFTCTRL);
    tap(KEY_ESC);
    tap(KEY_ESC);
    m_keyboard.release(KEY_RIGHTMETA);
    m_keyboard.release(KEY_LEFTSHIFT);
    EXPECT_EQ(collect(2),
              (std::vector<PTTEvent>{PTTEvent::began(true, false), PTTEvent::cancelled()}));

    // Left Super alone does nothing; with both held, releasing Right Super ends nothing.
    m_keyboard.press(KEY_LEFTMETA);
    m_keyboard.press(KEY_RIGHTMETA);
    m_keyboard.release(KEY_RIGHTMETA);
    m_keyboard.release(KEY_LEFTMETA);
    EXPECT_EQ(collect(1), (std::vector<PTTEvent>{PTTEvent::began(false, false)}));
}

TEST_F(XInput2Keys, LeftAltWithControlAndTheOverlayShortcut) {
    start(58); // Left Alt
    int shortcuts = 0;
    QObject::connect(m_ptt.get(), &PushToTalk::overlayShortcutActivated, [&] { ++shortcuts; });
    m_keyboard.press(KEY_RIGHTCTRL);
    m_keyboard.press(KEY_LEFTALT);
    m_keyboard.release(KEY_LEFTALT);
    m_keyboard.release(KEY_RIGHTCTRL);
    EXPECT_EQ(collect(2), (std::vector<PTTEvent>{PTTEvent::began(false, true), PTTEvent::ended()}));

    m_keyboard.press(KEY_LEFTMETA);
    m_keyboard.press(KEY_LEFTCTRL);
    m_keyboard.press(KEY_LEFTSHIFT);
    tap(KEY_O);
    m_keyboard.release(KEY_LEFTSHIFT);
    m_keyboard.release(KEY_LEFTCTRL);
    m_keyboard.release(KEY_LEFTMETA);
    EXPECT_TRUE(spinUntil([&] { return shortcuts == 1; }));
}

TEST_F(XInput2Keys, KeysAreSeenWhileAnotherProgramGrabsTheKeyboard) {
    start(54);
    // Another client takes the whole keyboard, as a screen locker or a game might.
    xcb_connection_t* grabber = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(grabber));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grabber)).data->root;
    auto* reply = xcb_grab_keyboard_reply(
        grabber,
        xcb_grab_keyboard(
            grabber, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->status, XCB_GRAB_STATUS_SUCCESS);
    free(reply);

    m_keyboard.press(KEY_RIGHTMETA);
    m_keyboard.release(KEY_RIGHTMETA);
    EXPECT_EQ(collect(2),
              (std::vector<PTTEvent>{PTTEvent::began(false, false), PTTEvent::ended()}));
    xcb_disconnect(grabber);
}

namespace wispen {
void PrintTo(const PTTEvent& event, std::ostream* os) {
    *os << event.toString().toStdString();
}
} // namespace wispen
