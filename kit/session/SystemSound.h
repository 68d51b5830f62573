#pragma once

#include <QString>

namespace wispen {

// Named system sounds, played through the desktop's sound theme (libcanberra).
namespace SystemSound {

// The sound-theme event id for a configured sound name: "Glass" is the theme's "complete";
// any other name is taken as an event id of the theme itself.
QString eventId(const QString& name);

// Starts playing the sound and returns at once; a name the theme does not know plays nothing.
void play(const QString& name);

} // namespace SystemSound

} // namespace wispen
