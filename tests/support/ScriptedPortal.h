#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <optional>

namespace wispen::test {

// A desktop portal (org.freedesktop.portal.Desktop) on a session bus that tests script: the
// Request and Session objects, GlobalShortcuts (CreateSession, BindShortcuts, ListShortcuts and
// the Activated/Deactivated signals the test fires) and Screenshot, which writes a real PNG for
// each capture. Each interface can be left out, and each answer changed, to stand for the many
// desktops' portals. Lives on the thread that made it; answers while that thread's events run.
class ScriptedPortal : public QDBusVirtualObject {
    Q_OBJECT

public:
    static constexpr auto kService = "org.freedesktop.portal.Desktop";
    static constexpr auto kPath = "/org/freedesktop/portal/desktop";
    // Request.Response codes.
    static constexpr uint kSuccess = 0;
    static constexpr uint kCancelled = 1;
    static constexpr uint kFailed = 2;

    struct Options {
        bool globalShortcuts = true;
        bool screenshot = true;
        uint bindResponse = kSuccess;       // what BindShortcuts answers
        uint screenshotResponse = kSuccess; // kCancelled: the user closed the dialog
        QSize screenSize{640, 400};         // of the PNG a screenshot writes
    };

    explicit ScriptedPortal(QDBusConnection bus = QDBusConnection::sessionBus());
    ScriptedPortal(Options options, QDBusConnection bus = QDBusConnection::sessionBus());
    ~ScriptedPortal() override;

    // Takes the portal's name on the bus; false (with the reason in error()) when it cannot.
    bool start();
    QString error() const { return m_error; }

    Options options;

    // A bound shortcut as the application described it.
    struct Shortcut {
        QString id;
        QVariantMap properties;
    };

    // What the application did.
    QStringList calls() const { return m_calls; } // "Interface.Method", in order
    QList<Shortcut> boundShortcuts() const { return m_bound; }
    QString sessionHandle() const { return m_session; }     // the last session created
    QString sessionOwner() const { return m_sessionOwner; } // its caller's unique name
    bool sessionClosed() const { return m_sessionClosed; }
    QStringList screenshotFiles() const { return m_files; } // every PNG written, by path
    QSize lastScreenshotSize() const { return options.screenSize; }

    // Fires the shortcut's signal for the last session, as the desktop does when the bound key
    // goes down or up. `timestampMs` is passed on.
    void activate(const QString& shortcutId, quint64 timestampMs = 0);
    void deactivate(const QString& shortcutId, quint64 timestampMs = 0);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QString requestPath(const QDBusMessage& call, const QVariantMap& options) const;
    // Replies with the request's path, then sends its Response.
    void answer(const QDBusMessage& call,
                const QString& request,
                uint response,
                const QVariantMap& results);
    void sendShortcutSignal(const QString& name, const QString& shortcutId, quint64 timestampMs);
    std::optional<QString> writeScreenshot();
    QVariant shortcutList() const;

    QDBusConnection m_bus;
    QString m_error;
    QStringList m_calls;
    QList<Shortcut> m_bound;
    QString m_session;
    QString m_sessionOwner;
    bool m_sessionClosed = false;
    QStringList m_files;
    QTemporaryDir m_pictures;
    bool m_registered = false;
};

} // namespace wispen::test
