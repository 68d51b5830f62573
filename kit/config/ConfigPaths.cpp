#include "config/ConfigPaths.h"

#include <QDir>

namespace wispen {

QString configDirectory() {
    // The base-directory rules ignore a relative XDG_CONFIG_HOME.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg)
                             ? xdg
                             : homeDirectory() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/wispen"));
}

QString homeDirectory() {
    return QDir::homePath();
}

} // namespace wispen
