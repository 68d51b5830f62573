#include "input/KeySources.h"

#include "desktop/portal/PortalRequest.h"
#include "input/FallbackKeySource.h"
#include "input/Logging.h"
#include "input/evdev/EvdevKeySource.h"
#include "input/portal/PortalKeySource.h"
#include "input/xinput2/XInput2KeySource.h"

namespace wispen::keysources {

namespace {

std::unique_ptr<KeySource> make(const QString& name) {
    if (name == QLatin1String("xinput2")) {
        return std::make_unique<XInput2KeySource>();
    }
    if (name == QLatin1String("portal")) {
        return std::make_unique<PortalKeySource>();
    }
    if (name == QLatin1String("evdev")) {
        return std::make_unique<EvdevKeySource>();
    }
    return nullptr;
}

bool available(const QString& name) {
    if (name == QLatin1String("xinput2")) {
        return XInput2KeySource::isAvailable();
    }
    if (name == QLatin1String("portal")) {
        return PortalKeySource::isAvailable();
    }
    return EvdevKeySource::isAvailable();
}

} // namespace

std::unique_ptr<KeySource> create() {
    const bool wayland = portal::isWaylandSession();
    const QString session = wayland ? QStringLiteral("wayland") : QStringLiteral("x11");
    const QString forced = qEnvironmentVariable("WISPEN_KEY_SOURCE");
    if (!forced.isEmpty()) {
        if (auto source = make(forced)) {
            qCInfo(lcKeys, "Key source: %s (set by WISPEN_KEY_SOURCE)", qPrintable(forced));
            return source;
        }
        qCWarning(
            lcKeys, "Unknown WISPEN_KEY_SOURCE \"%s\"; choosing by session", qPrintable(forced));
    }
    const QStringList order = wayland
                                  ? QStringList{QStringLiteral("portal"),
                                                QStringLiteral("evdev"),
                                                QStringLiteral("xinput2")}
                                  : QStringList{QStringLiteral("xinput2"), QStringLiteral("evdev")};
    for (qsizetype i = 0; i < order.size(); ++i) {
        const QString& name = order[i];
        if (!available(name)) {
            if (wayland && name == QLatin1String("portal")) {
                qCWarning(lcKeys, "The desktop portal offers no GlobalShortcuts");
            }
            continue;
        }
        qCInfo(lcKeys, "Key source: %s (%s session)", qPrintable(name), qPrintable(session));
        if (wayland && name == QLatin1String("xinput2")) {
            qCWarning(lcKeys,
                      "Through XWayland keys are seen only while an X window has the focus; %s",
                      qPrintable(bindCommandsHint()));
        }
        if (!wayland || name != QLatin1String("portal")) {
            return make(name);
        }
        // The portal may still refuse the shortcuts (or the user may close its dialog): the
        // sources after it stand by.
        std::vector<FallbackKeySource::Choice> chain;
        for (qsizetype j = i; j < order.size(); ++j) {
            const QString next = order[j];
            chain.push_back(
                {next, [next] { return available(next); }, [next] { return make(next); }});
        }
        return std::make_unique<FallbackKeySource>(std::move(chain));
    }
    qCWarning(lcKeys,
              "No key source works in this %s session; %s",
              qPrintable(session),
              qPrintable(bindCommandsHint()));
    return nullptr;
}

} // namespace wispen::keysources
