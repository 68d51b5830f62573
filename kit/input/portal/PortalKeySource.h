#pragma once

#include "async/TaskHandle.h"
#include "input/KeySource.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QVariantMap>

namespace wispen {

// Global keys on Wayland through the xdg-desktop-portal GlobalShortcuts session: two shortcuts are
// bound, "push-to-talk" (the configured key, suggested as its trigger) and "toggle-overlay"
// (Super+Ctrl+Shift+O). The desktop shows its bind dialog the first time and may let the user pick
// other keys. Activated/Deactivated of "push-to-talk" are reported as the configured key going
// down and up; Shift, Control and Escape are not visible through the portal (Escape reaches the
// overlay instead).
class PortalKeySource final : public KeySource {
    Q_OBJECT

public:
    explicit PortalKeySource(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);
    ~PortalKeySource() override;

    // Whether the session bus offers the GlobalShortcuts portal.
    static bool isAvailable(QDBusConnection bus = QDBusConnection::sessionBus());
    // Whether some PortalKeySource of this process has had its shortcuts bound.
    static bool hasBoundShortcuts();
    // Whether the desktop refused a session or a binding in this process.
    static bool wasRefused();

    QString name() const override { return QStringLiteral("portal"); }
    bool start(std::uint16_t pushToTalkKey) override;
    void stop() override;
    bool isActive() const override { return m_bound; }

    static constexpr auto kPushToTalkId = "push-to-talk";
    static constexpr auto kOverlayId = "toggle-overlay";

private Q_SLOTS:
    void onActivated(const QDBusObjectPath& session,
                     const QString& shortcutId,
                     qulonglong timestamp,
                     const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session,
                       const QString& shortcutId,
                       qulonglong timestamp,
                       const QVariantMap& options);

private:
    QCoro::Task<> open(std::uint16_t pushToTalkKey, CancellationToken token);
    void closeSession();

    QDBusConnection m_bus;
    TaskHandle m_task;
    QString m_session;
    std::uint16_t m_keyCode = 0;
    bool m_bound = false;
};

} // namespace wispen
