#pragma once

#include <QString>

namespace wispen {

// The folder that holds Wispen's own files (config.json, device.json, preferences.conf):
// $XDG_CONFIG_HOME/wispen when XDG_CONFIG_HOME is set to an absolute path, else
// ~/.config/wispen. Every file location of the program is derived from this one function.
QString configDirectory();

// The user's configuration base folder: $XDG_CONFIG_HOME when it is set to an absolute path, else
// ~/.config (the parent of configDirectory(), and of the desktop's autostart folder).
QString xdgConfigHome();

// The user's home directory ($HOME).
QString homeDirectory();

} // namespace wispen
