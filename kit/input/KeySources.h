#pragma once

#include "input/KeySource.h"

#include <memory>

namespace wispen::keysources {

// The key source for this desktop, chosen from the session type and what works:
// X11 → XInput2; Wayland → the GlobalShortcuts portal, else evdev; then evdev, then XInput2
// (through XWayland it sees keys only while an X window has the focus). WISPEN_KEY_SOURCE
// ("xinput2", "portal", "evdev") forces one. Logs the choice; null when nothing works.
std::unique_ptr<KeySource> create();

} // namespace wispen::keysources
