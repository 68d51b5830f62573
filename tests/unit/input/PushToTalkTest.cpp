#include "input/PushToTalk.h"

#include "Await.h"
#include "ScriptedKeySource.h"
#include "input/KeyCodes.h"

#include <gtest/gtest.h>

using namespace wispen;
using namespace wispen::keys;
using wispen::test::awaitFor;
using wispen::test::ScriptedKeySource;

namespace {

constexpr auto FlagsChanged = KeyEvent::Kind::FlagsChanged;
constexpr auto KeyDown = KeyEvent::Kind::KeyDown;

KeyEvent flags(std::uint16_t code, std::uint64_t modifierFlags) {
    return {FlagsChanged, code, modifierFlags};
}
KeyEvent escape(std::uint64_t modifierFlags = 0) {
    return {KeyDown, kEscape, modifierFlags};
}

constexpr std::uint64_t kRSuperDown = kFlagSuper | kDeviceRightSuper;
constexpr std::uint64_t kLSuperDown = kFlagSuper | kDeviceLeftSuper;
constexpr std::uint64_t kLShiftDown = kFlagShift | kDeviceLeftShift;
constexpr std::uint64_t kLCtrlDown = kFlagControl | kDeviceLeftControl;

struct Row {
    const char* name;
    std::uint16_t keyCode;
    std::vector<KeyEvent> input;
    std::vector<PTTEvent> expected;
};

class PushToTalkFixture : public ::testing::Test {
protected:
    PushToTalkFixture() {
        auto source = std::make_unique<ScriptedKeySource>();
        m_source = source.get();
        m_ptt = std::make_unique<PushToTalk>(std::move(source));
    }

    // Everything queued so far, without waiting for more.
    std::vector<PTTEvent> drain() {
        std::vector<PTTEvent> out;
        while (m_ptt->events().size() > 0) {
            out.push_back(**awaitFor(m_ptt->events().next()));
        }
        return out;
    }

    ScriptedKeySource* m_source = nullptr;
    std::unique_ptr<PushToTalk> m_ptt;
};

} // namespace

TEST_F(PushToTalkFixture, StateTable) {
    const std::vector<Row> rows{
        {"press and release Right Super",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown), flags(kRightSuper, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"Shift held before the key is reported",
         kRightSuper,
         {flags(kLeftShift, kLShiftDown), flags(kRightSuper, kRSuperDown | kLShiftDown)},
         {PTTEvent::began(true, false)}},
        {"Shift and Control held before the key",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown | kLShiftDown | kLCtrlDown)},
         {PTTEvent::began(true, true)}},
        {"Shift and Control after the key change nothing",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown),
          flags(kLeftShift, kRSuperDown | kLShiftDown),
          flags(kLeftControl, kRSuperDown | kLShiftDown | kLCtrlDown),
          flags(kRightSuper, kLShiftDown | kLCtrlDown)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"Escape while held cancels once; the release then emits nothing",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown),
          escape(kRSuperDown),
          escape(kRSuperDown),
          flags(kRightSuper, 0)},
         {PTTEvent::began(false, false), PTTEvent::cancelled()}},
        {"Escape while released emits nothing", kRightSuper, {escape(), escape()}, {}},
        {"a repeated flag change while held is ignored",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown), flags(kRightSuper, kRSuperDown), flags(kRightSuper, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"release while released is ignored", kRightSuper, {flags(kRightSuper, 0)}, {}},
        {"both Super keys: releasing the configured one leaves the flag set",
         kRightSuper,
         {flags(kLeftSuper, kLSuperDown),
          flags(kRightSuper, kLSuperDown | kDeviceRightSuper),
          flags(kRightSuper, kLSuperDown),
          flags(kLeftSuper, 0)},
         {PTTEvent::began(false, false)}},
        {"both Super keys: the configured key's next change with the flag clear ends",
         kRightSuper,
         {flags(kRightSuper, kRSuperDown),
          flags(kLeftSuper, kRSuperDown | kDeviceLeftSuper),
          flags(kRightSuper, kLSuperDown),
          flags(kLeftSuper, 0),
          flags(kRightSuper, kRSuperDown),
          flags(kRightSuper, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"the other Super key alone does nothing",
         kRightSuper,
         {flags(kLeftSuper, kLSuperDown), flags(kLeftSuper, 0)},
         {}},
        {"Left Alt is tested against the Alt flag",
         kLeftAlt,
         {flags(kLeftAlt, kFlagAlt | kDeviceLeftAlt), flags(kLeftAlt, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"Right Alt does not answer to the Super flag",
         kRightAlt,
         {flags(kRightAlt, kRSuperDown)},
         {}},
        {"a key outside the table is tested against the low byte",
         kLeftControl,
         {flags(kLeftControl, kLCtrlDown), flags(kLeftControl, 0)},
         {PTTEvent::began(false, true), PTTEvent::ended()}},
        {"outside the table only the low byte counts, not the Control flag",
         kLeftControl,
         {flags(kLeftControl, kFlagControl)},
         {}},
        {"key-down events of other keys are ignored, also of the configured code",
         kRightSuper,
         {{KeyDown, kRightSuper, kRSuperDown}, {KeyDown, kO, kRSuperDown}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_ptt->start(row.keyCode);
        for (const KeyEvent& event : row.input) {
            m_source->deliver(event);
        }
        EXPECT_EQ(drain(), row.expected);
        m_ptt->stop();
        EXPECT_FALSE(m_ptt->isHeld());
    }
}

TEST_F(PushToTalkFixture, StopForgetsTheHeldKeyAndStartPassesTheKeyToTheSource) {
    m_ptt->start(kLeftAlt);
    EXPECT_TRUE(m_source->isActive());
    m_source->deliver(flags(kLeftAlt, kFlagAlt | kDeviceLeftAlt));
    EXPECT_TRUE(m_ptt->isHeld());
    m_ptt->stop();
    EXPECT_FALSE(m_ptt->isHeld());
    EXPECT_FALSE(m_source->isActive());
    // The release after stop finds nothing held.
    m_ptt->start(kLeftAlt);
    m_source->deliver(flags(kLeftAlt, 0));
    EXPECT_EQ(drain(), std::vector<PTTEvent>{PTTEvent::began(false, false)});
    EXPECT_EQ(m_source->startedWith, (std::vector<std::uint16_t>{kLeftAlt, kLeftAlt}));
}

TEST_F(PushToTalkFixture, ConsumerWaitingOnTheStreamReceivesEventsInOrder) {
    m_ptt->start(kRightSuper);
    std::vector<PTTEvent> seen;
    auto consumer = [&]() -> QCoro::Task<> {
        for (int i = 0; i < 3; ++i) {
            seen.push_back(*co_await m_ptt->events().next());
        }
    };
    consumer();
    m_source->deliver(flags(kRightSuper, kRSuperDown | kLShiftDown));
    m_source->deliver(flags(kRightSuper, 0));
    m_source->deliver(flags(kRightSuper, kRSuperDown));
    ASSERT_TRUE(wispen::test::spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen,
              (std::vector<PTTEvent>{
                  PTTEvent::began(true, false), PTTEvent::ended(), PTTEvent::began(false, false)}));
}

TEST_F(PushToTalkFixture, ReleasesBeforeTheMinimumHoldAreTapsThatCancel) {
    const auto at = [](std::uint64_t timeMs, std::uint64_t modifierFlags) {
        return KeyEvent{FlagsChanged, kRightSuper, modifierFlags, timeMs};
    };
    struct TapRow {
        const char* name;
        std::chrono::milliseconds minimum;
        std::vector<KeyEvent> input;
        std::vector<PTTEvent> expected;
    };
    const std::vector<TapRow> rows{
        {"off by default: a 10 ms tap dictates",
         std::chrono::milliseconds(0),
         {at(1000, kRSuperDown), at(1010, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"a tap under the minimum cancels",
         std::chrono::milliseconds(300),
         {at(1000, kRSuperDown), at(1299, 0)},
         {PTTEvent::began(false, false), PTTEvent::cancelled()}},
        {"a hold of exactly the minimum dictates",
         std::chrono::milliseconds(300),
         {at(1000, kRSuperDown), at(1300, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"a repeated press while held does not restart the hold",
         std::chrono::milliseconds(300),
         {at(1000, kRSuperDown), at(1250, kRSuperDown), at(1400, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"a source without times never makes taps",
         std::chrono::milliseconds(300),
         {at(0, kRSuperDown), at(0, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
        {"a release without a time (a keyboard unplugged) ends",
         std::chrono::milliseconds(300),
         {at(1000, kRSuperDown), at(0, 0)},
         {PTTEvent::began(false, false), PTTEvent::ended()}},
    };
    for (const TapRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_ptt->setMinimumHold(row.minimum);
        m_ptt->start(kRightSuper);
        for (const KeyEvent& event : row.input) {
            m_source->deliver(event);
        }
        EXPECT_EQ(drain(), row.expected);
        EXPECT_FALSE(m_ptt->isHeld());
        m_ptt->stop();
    }
}

TEST_F(PushToTalkFixture, OverlayShortcutIsForwarded) {
    int activations = 0;
    QObject::connect(m_ptt.get(), &PushToTalk::overlayShortcutActivated, [&] { ++activations; });
    m_ptt->start(kRightSuper);
    m_source->deliverOverlayShortcut();
    EXPECT_EQ(activations, 1);
}

// Pretty-print for failures.
namespace wispen {
void PrintTo(const PTTEvent& event, std::ostream* os) {
    *os << event.toString().toStdString();
}
} // namespace wispen
