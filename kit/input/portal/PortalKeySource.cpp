#include "input/portal/PortalKeySource.h"

#include "desktop/portal/PortalRequest.h"
#include "input/KeyCodes.h"
#include "input/Logging.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>

#include <atomic>

namespace wispen {

namespace {

constexpr auto kInterface = "org.freedesktop.portal.GlobalShortcuts";

std::atomic<bool> s_anyBound{false};
// The desktop refused a session or the binding (or the user closed its dialog).
std::atomic<bool> s_anyRefused{false};

// One entry of BindShortcuts' a(sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace
} // namespace wispen

Q_DECLARE_METATYPE(wispen::Shortcut)

namespace wispen {

namespace {

// The trigger suggested to the desktop (names of the XDG shortcuts specification).
QString triggerFor(std::uint16_t keyCode) {
    switch (keyCode) {
    case keys::kRightSuper:
        return QStringLiteral("Super_R");
    case keys::kLeftSuper:
        return QStringLiteral("Super_L");
    case keys::kLeftAlt:
        return QStringLiteral("Alt_L");
    case keys::kRightAlt:
        return QStringLiteral("Alt_R");
    default:
        return {};
    }
}

// Flags that make PushToTalk read `keyCode` as down.
std::uint64_t downFlagsFor(std::uint16_t keyCode) {
    switch (keyCode) {
    case keys::kRightSuper:
        return keys::kFlagSuper | keys::kDeviceRightSuper;
    case keys::kLeftSuper:
        return keys::kFlagSuper | keys::kDeviceLeftSuper;
    case keys::kLeftAlt:
        return keys::kFlagAlt | keys::kDeviceLeftAlt;
    case keys::kRightAlt:
        return keys::kFlagAlt | keys::kDeviceRightAlt;
    default:
        return 0x1;
    }
}

} // namespace

PortalKeySource::PortalKeySource(QDBusConnection bus, QObject* parent)
    : KeySource(parent)
    , m_bus(std::move(bus)) {
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

PortalKeySource::~PortalKeySource() {
    stop();
}

bool PortalKeySource::isAvailable(QDBusConnection bus) {
    return bus.isConnected() && portal::interfaceVersion(bus, QLatin1String(kInterface)) > 0;
}

bool PortalKeySource::hasBoundShortcuts() {
    return s_anyBound.load();
}

bool PortalKeySource::wasRefused() {
    return s_anyRefused.load();
}

bool PortalKeySource::start(std::uint16_t pushToTalkKey) {
    stop();
    if (!m_bus.isConnected()) {
        setErrorString(QStringLiteral("no session bus"));
        return false;
    }
    m_keyCode = pushToTalkKey;
    m_task.start(
        [this, pushToTalkKey](CancellationToken token) { return open(pushToTalkKey, token); });
    return true;
}

void PortalKeySource::stop() {
    m_task.cancel();
    closeSession();
}

void PortalKeySource::closeSession() {
    if (m_session.isEmpty()) {
        return;
    }
    m_bus.disconnect(QLatin1String(portal::kService),
                     QLatin1String(portal::kPath),
                     QLatin1String(kInterface),
                     QStringLiteral("Activated"),
                     this,
                     SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.disconnect(QLatin1String(portal::kService),
                     QLatin1String(portal::kPath),
                     QLatin1String(kInterface),
                     QStringLiteral("Deactivated"),
                     this,
                     SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.asyncCall(QDBusMessage::createMethodCall(QLatin1String(portal::kService),
                                                   m_session,
                                                   QStringLiteral("org.freedesktop.portal.Session"),
                                                   QStringLiteral("Close")));
    m_session.clear();
    m_bound = false;
}

QCoro::Task<> PortalKeySource::open(std::uint16_t pushToTalkKey, CancellationToken token) {
    const QString sessionToken =
        QStringLiteral("wispen_keys_%1").arg(QCoreApplication::applicationPid());
    QVariantMap createOptions;
    createOptions.insert(QStringLiteral("session_handle_token"), sessionToken);
    QVariantList createArguments;
    createArguments << createOptions;
    auto created = co_await portal::request(
        m_bus, QLatin1String(kInterface), QStringLiteral("CreateSession"), createArguments, token);
    if (token.isCancelled()) {
        co_return;
    }
    if (!created) {
        s_anyRefused = true;
        setErrorString(created.error().message);
        qCWarning(
            lcKeys, "GlobalShortcuts session failed: %s", qPrintable(created.error().message));
        Q_EMIT failed();
        co_return;
    }
    // The handle comes as a string in some portal versions and as an object path in others.
    const QVariant handle = created->value(QStringLiteral("session_handle"));
    m_session =
        handle.canConvert<QDBusObjectPath>() && !handle.value<QDBusObjectPath>().path().isEmpty()
            ? handle.value<QDBusObjectPath>().path()
            : handle.toString();
    m_bus.connect(QLatin1String(portal::kService),
                  QLatin1String(portal::kPath),
                  QLatin1String(kInterface),
                  QStringLiteral("Activated"),
                  this,
                  SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.connect(QLatin1String(portal::kService),
                  QLatin1String(portal::kPath),
                  QLatin1String(kInterface),
                  QStringLiteral("Deactivated"),
                  this,
                  SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));

    QVariantMap pushToTalk;
    pushToTalk.insert(QStringLiteral("description"), QStringLiteral("Push to talk (hold)"));
    if (const QString trigger = triggerFor(pushToTalkKey); !trigger.isEmpty()) {
        pushToTalk.insert(QStringLiteral("preferred_trigger"), trigger);
    }
    QVariantMap overlay;
    overlay.insert(QStringLiteral("description"),
                   QStringLiteral("Show or hide the Wispen overlay"));
    overlay.insert(QStringLiteral("preferred_trigger"), QStringLiteral("LOGO+CTRL+SHIFT+o"));
    QList<Shortcut> shortcuts;
    shortcuts.append(Shortcut{QLatin1String(kPushToTalkId), pushToTalk});
    shortcuts.append(Shortcut{QLatin1String(kOverlayId), overlay});
    QVariantList bindArguments;
    bindArguments << QVariant::fromValue(QDBusObjectPath(m_session))
                  << QVariant::fromValue(shortcuts) << QString() << QVariantMap();
    auto bound = co_await portal::request(
        m_bus, QLatin1String(kInterface), QStringLiteral("BindShortcuts"), bindArguments, token);
    if (token.isCancelled()) {
        co_return;
    }
    if (!bound) {
        s_anyRefused = true;
        setErrorString(bound.error().message);
        qCWarning(lcKeys,
                  "Binding the push-to-talk shortcut failed: %s",
                  qPrintable(bound.error().message));
        closeSession();
        Q_EMIT failed();
        co_return;
    }
    m_bound = true;
    s_anyBound = true;
    qCInfo(lcKeys, "Push-to-talk shortcut bound through the desktop portal");
}

void PortalKeySource::onActivated(const QDBusObjectPath& session,
                                  const QString& shortcutId,
                                  qulonglong timestamp,
                                  const QVariantMap&) {
    if (session.path() != m_session) {
        return;
    }
    if (shortcutId == QLatin1String(kPushToTalkId)) {
        Q_EMIT keyEvent(
            {KeyEvent::Kind::FlagsChanged, m_keyCode, downFlagsFor(m_keyCode), timestamp});
    } else if (shortcutId == QLatin1String(kOverlayId)) {
        Q_EMIT overlayShortcutActivated();
    }
}

void PortalKeySource::onDeactivated(const QDBusObjectPath& session,
                                    const QString& shortcutId,
                                    qulonglong timestamp,
                                    const QVariantMap&) {
    if (session.path() == m_session && shortcutId == QLatin1String(kPushToTalkId)) {
        Q_EMIT keyEvent({KeyEvent::Kind::FlagsChanged, m_keyCode, 0, timestamp});
    }
}

} // namespace wispen
