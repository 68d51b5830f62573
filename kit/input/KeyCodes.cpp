#include "input/KeyCodes.h"

#include <array>
#include <linux/input-event-codes.h>
#include <utility>

namespace wispen::keys {
namespace {

// Linux key → virtual key code, for the modifiers, Escape and the main block of a US keyboard.
constexpr std::array<std::pair<int, std::uint16_t>, 60> kKeyTable{{
    {KEY_RIGHTMETA, kRightSuper},
    {KEY_LEFTMETA, kLeftSuper},
    {KEY_LEFTSHIFT, kLeftShift},
    {KEY_CAPSLOCK, kCapsLock},
    {KEY_LEFTALT, kLeftAlt},
    {KEY_LEFTCTRL, kLeftControl},
    {KEY_RIGHTSHIFT, kRightShift},
    {KEY_RIGHTALT, kRightAlt},
    {KEY_RIGHTCTRL, kRightControl},
    {KEY_ESC, kEscape},
    {KEY_A, 0},
    {KEY_S, 1},
    {KEY_D, 2},
    {KEY_F, 3},
    {KEY_H, 4},
    {KEY_G, 5},
    {KEY_Z, 6},
    {KEY_X, 7},
    {KEY_C, 8},
    {KEY_V, 9},
    {KEY_B, 11},
    {KEY_Q, 12},
    {KEY_W, 13},
    {KEY_E, 14},
    {KEY_R, 15},
    {KEY_Y, 16},
    {KEY_T, 17},
    {KEY_1, 18},
    {KEY_2, 19},
    {KEY_3, 20},
    {KEY_4, 21},
    {KEY_6, 22},
    {KEY_5, 23},
    {KEY_EQUAL, 24},
    {KEY_9, 25},
    {KEY_7, 26},
    {KEY_MINUS, 27},
    {KEY_8, 28},
    {KEY_0, 29},
    {KEY_RIGHTBRACE, 30},
    {KEY_O, kO},
    {KEY_U, 32},
    {KEY_LEFTBRACE, 33},
    {KEY_I, 34},
    {KEY_P, 35},
    {KEY_ENTER, 36},
    {KEY_L, 37},
    {KEY_J, 38},
    {KEY_APOSTROPHE, 39},
    {KEY_K, 40},
    {KEY_SEMICOLON, 41},
    {KEY_BACKSLASH, 42},
    {KEY_COMMA, 43},
    {KEY_SLASH, 44},
    {KEY_N, 45},
    {KEY_M, 46},
    {KEY_DOT, 47},
    {KEY_TAB, 48},
    {KEY_SPACE, 49},
    {KEY_GRAVE, 50},
}};

// The device bit each modifier key sets; 0 for keys that are not modifiers.
std::uint64_t deviceBitOf(int linuxKey) {
    switch (linuxKey) {
    case KEY_LEFTCTRL:
        return kDeviceLeftControl;
    case KEY_RIGHTCTRL:
        return kDeviceRightControl;
    case KEY_LEFTSHIFT:
        return kDeviceLeftShift;
    case KEY_RIGHTSHIFT:
        return kDeviceRightShift;
    case KEY_LEFTMETA:
        return kDeviceLeftSuper;
    case KEY_RIGHTMETA:
        return kDeviceRightSuper;
    case KEY_LEFTALT:
        return kDeviceLeftAlt;
    case KEY_RIGHTALT:
        return kDeviceRightAlt;
    default:
        return 0;
    }
}

} // namespace

std::uint16_t fromLinuxKey(int linuxKey) {
    for (const auto& [linux, code] : kKeyTable) {
        if (linux == linuxKey) {
            return code;
        }
    }
    return static_cast<std::uint16_t>(kUnmappedBase | (linuxKey & 0x7FFF));
}

std::optional<int> toLinuxKey(std::uint16_t keyCode) {
    for (const auto& [linux, code] : kKeyTable) {
        if (code == keyCode) {
            return linux;
        }
    }
    if (keyCode & kUnmappedBase) {
        return keyCode & 0x7FFF;
    }
    return std::nullopt;
}

QString keyName(std::uint16_t keyCode) {
    switch (keyCode) {
    case kRightSuper:
        return QStringLiteral("Right Super");
    case kLeftSuper:
        return QStringLiteral("Left Super");
    case kLeftAlt:
        return QStringLiteral("Left Alt");
    case kRightAlt:
        return QStringLiteral("Right Alt");
    default:
        return QStringLiteral("key %1").arg(keyCode);
    }
}

bool isNamedKey(std::uint16_t keyCode) {
    return keyCode == kRightSuper || keyCode == kLeftSuper || keyCode == kLeftAlt ||
           keyCode == kRightAlt;
}

std::uint64_t ModifierTracker::flags() const {
    std::uint64_t flags = m_deviceBits;
    if (m_deviceBits & (kDeviceLeftShift | kDeviceRightShift)) {
        flags |= kFlagShift;
    }
    if (m_deviceBits & (kDeviceLeftControl | kDeviceRightControl)) {
        flags |= kFlagControl;
    }
    if (m_deviceBits & (kDeviceLeftAlt | kDeviceRightAlt)) {
        flags |= kFlagAlt;
    }
    if (m_deviceBits & (kDeviceLeftSuper | kDeviceRightSuper)) {
        flags |= kFlagSuper;
    }
    return flags;
}

void ModifierTracker::setHeld(int linuxKey) {
    m_deviceBits |= deviceBitOf(linuxKey);
}

ModifierTracker::Output ModifierTracker::feed(int linuxKey, Action action, std::uint64_t timeMs) {
    Output out;
    const std::uint16_t code = fromLinuxKey(linuxKey);
    if (const std::uint64_t bit = deviceBitOf(linuxKey)) {
        // A held modifier repeats on some keyboards; that is no change of flags.
        if (action == Action::Repeat) {
            return out;
        }
        const std::uint64_t before = m_deviceBits;
        if (action == Action::Press) {
            m_deviceBits |= bit;
        } else {
            m_deviceBits &= ~bit;
        }
        if (before == m_deviceBits) {
            return out;
        }
        out.event = KeyEvent{KeyEvent::Kind::FlagsChanged, code, flags(), timeMs};
        return out;
    }
    if (action == Action::Release) {
        return out;
    }
    out.event = KeyEvent{KeyEvent::Kind::KeyDown, code, flags(), timeMs};
    constexpr std::uint64_t kShortcut = kFlagSuper | kFlagControl | kFlagShift;
    out.overlayShortcut =
        action == Action::Press && code == kO && (flags() & (kShortcut | kFlagAlt)) == kShortcut;
    return out;
}

} // namespace wispen::keys
