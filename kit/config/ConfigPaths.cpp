#include "config/ConfigPaths.h"

#include <QDir>

namespace wispen {

QString xdgConfigHome() {
    // The base-directory rules ignore a relative XDG_CONFIG_HOME.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::cleanPath(!xdg.isEmpty() && QDir::isAbsolutePath(xdg)
                               ? xdg
                               : homeDirectory() + QStringLiteral("/.config"));
}

QString configDirectory() {
    return xdgConfigHome() + QStringLiteral("/wispen");
}

QString homeDirectory() {
    return QDir::homePath();
}

} // namespace wispen
