#include "input/KeyCodes.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

using namespace wispen;
using namespace wispen::keys;

namespace {

using Action = ModifierTracker::Action;
constexpr auto FlagsChanged = KeyEvent::Kind::FlagsChanged;
constexpr auto KeyDown = KeyEvent::Kind::KeyDown;

struct Step {
    int linuxKey;
    Action action;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<KeyEvent> expected;
    int overlayShortcuts = 0;
};

} // namespace

TEST(ModifierTracker, TurnsLinuxKeysIntoKeyCodesAndFlags) {
    const std::vector<Row> rows{
        {"Right Super down and up",
         {{KEY_RIGHTMETA, Action::Press}, {KEY_RIGHTMETA, Action::Release}},
         {{FlagsChanged, kRightSuper, kFlagSuper | kDeviceRightSuper},
          {FlagsChanged, kRightSuper, 0}}},
        {"both Super keys: the Super flag stays while one is down",
         {{KEY_LEFTMETA, Action::Press},
          {KEY_RIGHTMETA, Action::Press},
          {KEY_RIGHTMETA, Action::Release},
          {KEY_LEFTMETA, Action::Release}},
         {{FlagsChanged, kLeftSuper, kFlagSuper | kDeviceLeftSuper},
          {FlagsChanged, kRightSuper, kFlagSuper | kDeviceLeftSuper | kDeviceRightSuper},
          {FlagsChanged, kRightSuper, kFlagSuper | kDeviceLeftSuper},
          {FlagsChanged, kLeftSuper, 0}}},
        {"Shift and Control, left and right",
         {{KEY_RIGHTSHIFT, Action::Press},
          {KEY_RIGHTCTRL, Action::Press},
          {KEY_LEFTALT, Action::Press}},
         {{FlagsChanged, kRightShift, kFlagShift | kDeviceRightShift},
          {FlagsChanged,
           kRightControl,
           kFlagShift | kFlagControl | kDeviceRightShift | kDeviceRightControl},
          {FlagsChanged,
           kLeftAlt,
           kFlagShift | kFlagControl | kFlagAlt | kDeviceRightShift | kDeviceRightControl |
               kDeviceLeftAlt}}},
        {"a repeating modifier changes nothing",
         {{KEY_RIGHTALT, Action::Press}, {KEY_RIGHTALT, Action::Repeat}},
         {{FlagsChanged, kRightAlt, kFlagAlt | kDeviceRightAlt}}},
        {"Escape is a key-down with the current flags; its release is not reported",
         {{KEY_RIGHTMETA, Action::Press}, {KEY_ESC, Action::Press}, {KEY_ESC, Action::Release}},
         {{FlagsChanged, kRightSuper, kFlagSuper | kDeviceRightSuper},
          {KeyDown, kEscape, kFlagSuper | kDeviceRightSuper}}},
        {"unmapped keys get a code of their own",
         {{KEY_F5, Action::Press}},
         {{KeyDown, std::uint16_t(kUnmappedBase | KEY_F5), 0}}},
        {"Super+Ctrl+Shift+O is the overlay shortcut",
         {{KEY_LEFTMETA, Action::Press},
          {KEY_LEFTCTRL, Action::Press},
          {KEY_LEFTSHIFT, Action::Press},
          {KEY_O, Action::Press},
          {KEY_O, Action::Repeat}},
         {{FlagsChanged, kLeftSuper, kFlagSuper | kDeviceLeftSuper},
          {FlagsChanged,
           kLeftControl,
           kFlagSuper | kFlagControl | kDeviceLeftSuper | kDeviceLeftControl},
          {FlagsChanged,
           kLeftShift,
           kFlagSuper | kFlagControl | kFlagShift | kDeviceLeftSuper | kDeviceLeftControl |
               kDeviceLeftShift},
          {KeyDown,
           kO,
           kFlagSuper | kFlagControl | kFlagShift | kDeviceLeftSuper | kDeviceLeftControl |
               kDeviceLeftShift},
          {KeyDown,
           kO,
           kFlagSuper | kFlagControl | kFlagShift | kDeviceLeftSuper | kDeviceLeftControl |
               kDeviceLeftShift}},
         1},
        {"O with Super+Shift only is no shortcut",
         {{KEY_LEFTMETA, Action::Press}, {KEY_LEFTSHIFT, Action::Press}, {KEY_O, Action::Press}},
         {{FlagsChanged, kLeftSuper, kFlagSuper | kDeviceLeftSuper},
          {FlagsChanged, kLeftShift, kFlagSuper | kFlagShift | kDeviceLeftSuper | kDeviceLeftShift},
          {KeyDown, kO, kFlagSuper | kFlagShift | kDeviceLeftSuper | kDeviceLeftShift}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModifierTracker tracker;
        std::vector<KeyEvent> events;
        int shortcuts = 0;
        for (const Step& step : row.steps) {
            const auto out = tracker.feed(step.linuxKey, step.action);
            if (out.event) {
                events.push_back(*out.event);
            }
            shortcuts += out.overlayShortcut ? 1 : 0;
        }
        EXPECT_EQ(events, row.expected);
        EXPECT_EQ(shortcuts, row.overlayShortcuts);
    }
}

TEST(KeyCodes, ConfigurableKeysMapBothWays) {
    for (auto [linuxKey, code] : std::vector<std::pair<int, std::uint16_t>>{{KEY_RIGHTMETA, 54},
                                                                            {KEY_LEFTMETA, 55},
                                                                            {KEY_LEFTALT, 58},
                                                                            {KEY_RIGHTALT, 61},
                                                                            {KEY_ESC, 53}}) {
        EXPECT_EQ(fromLinuxKey(linuxKey), code);
        EXPECT_EQ(toLinuxKey(code), linuxKey);
    }
}
