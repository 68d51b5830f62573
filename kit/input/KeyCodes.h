#pragma once

#include "input/KeySource.h"

#include <QString>

#include <cstdint>
#include <optional>

// The key codes and modifier flags every key source speaks. The configuration stores these codes,
// so they stay the same on every desktop: the sources translate Linux key codes into them and
// synthesise the flags from the modifier keys they have seen go down and up.
namespace wispen::keys {

// Virtual key codes.
inline constexpr std::uint16_t kRightSuper = 54;
inline constexpr std::uint16_t kLeftSuper = 55;
inline constexpr std::uint16_t kLeftShift = 56;
inline constexpr std::uint16_t kCapsLock = 57;
inline constexpr std::uint16_t kLeftAlt = 58;
inline constexpr std::uint16_t kLeftControl = 59;
inline constexpr std::uint16_t kRightShift = 60;
inline constexpr std::uint16_t kRightAlt = 61;
inline constexpr std::uint16_t kRightControl = 62;
inline constexpr std::uint16_t kEscape = 53;
inline constexpr std::uint16_t kO = 31;
// Keys without a code of their own are reported as kUnmappedBase + the Linux key code, which
// cannot collide with a configured key.
inline constexpr std::uint16_t kUnmappedBase = 0x8000;

// Device-independent modifier flags.
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlt = 0x80000;
inline constexpr std::uint64_t kFlagSuper = 0x100000;
// Device-dependent bits (the low byte, plus Right Control above it): which side is down.
inline constexpr std::uint64_t kDeviceLeftControl = 0x1;
inline constexpr std::uint64_t kDeviceLeftShift = 0x2;
inline constexpr std::uint64_t kDeviceRightShift = 0x4;
inline constexpr std::uint64_t kDeviceLeftSuper = 0x8;
inline constexpr std::uint64_t kDeviceRightSuper = 0x10;
inline constexpr std::uint64_t kDeviceLeftAlt = 0x20;
inline constexpr std::uint64_t kDeviceRightAlt = 0x40;
inline constexpr std::uint64_t kDeviceRightControl = 0x2000;
inline constexpr std::uint64_t kDeviceMask = 0xFF;

// The virtual key code of a Linux input key code (KEY_* of linux/input-event-codes.h; X11 key
// codes are these + 8).
std::uint16_t fromLinuxKey(int linuxKey);

// The Linux key code of a virtual key code, when it has one.
std::optional<int> toLinuxKey(std::uint16_t keyCode);

// Human name of a configurable key, e.g. "Right Super"; "key 59" for others.
QString keyName(std::uint16_t keyCode);
// Whether keyName() has a proper name for the key: the four keys the settings offer.
bool isNamedKey(std::uint16_t keyCode);

// Turns key presses and releases of one or more keyboards into KeyEvents: tracks which modifier
// keys are down and synthesises the flags. Shared by the XInput2 and evdev sources.
class ModifierTracker {
public:
    enum class Action { Release = 0, Press = 1, Repeat = 2 };

    struct Output {
        std::optional<KeyEvent> event;
        bool overlayShortcut = false;
    };

    // `timeMs` is passed on as the event's time.
    Output feed(int linuxKey, Action action, std::uint64_t timeMs = 0);

    // Marks a modifier as already down (keys held when a source starts).
    void setHeld(int linuxKey);
    void reset() { m_deviceBits = 0; }

    std::uint64_t flags() const;

private:
    std::uint64_t m_deviceBits = 0;
};

} // namespace wispen::keys
