#include "DesktopLifetime.h"

#include "AppState.h"
#include "LogHandler.h"
#include "Logging.h"
#include "analytics/Analytics.h"
#include "async/Clock.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <xcb/xcb.h>

namespace wispen {

namespace {

constexpr Clock::Duration kBusCheckInterval = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kLastFlushTimeout{3000};

// True when the application's X connection has broken (the server went away).
bool displayBroken() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) {
        return false;
    }
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

} // namespace

DesktopLifetime::DesktopLifetime(
    Clock& clock, AppState& app, Analytics& analytics, bool watchDisplay, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_app(app)
    , m_analytics(analytics) {
    if (QDBusConnection::sessionBus().isConnected()) {
        m_busTask.start([this](CancellationToken token) { return watchBus(token); });
    }
    if (watchDisplay) {
        // Qt logs the broken X connection and ends the process right after: the warning is the
        // last moment anything can be done.
        setWarningHook([this] { onWarning(); });
    }
}

DesktopLifetime::~DesktopLifetime() {
    setWarningHook({});
    m_busTask.cancel();
}

QCoro::Task<> DesktopLifetime::watchBus(CancellationToken token) {
    // QtDBus tells nobody when the bus goes away; its connection only reads as closed.
    while (!token.isCancelled()) {
        const SleepResult slept = co_await m_clock.sleep(kBusCheckInterval, token);
        if (slept == SleepResult::Cancelled) {
            co_return;
        }
        if (!QDBusConnection::sessionBus().isConnected()) {
            qCWarning(lcApp, "The session bus went away (the desktop session ended); quitting");
            m_app.quit();
            co_return;
        }
    }
}

void DesktopLifetime::onWarning() {
    if (m_displayLost || QThread::currentThread() != thread() || !displayBroken()) {
        return;
    }
    m_displayLost = true;
    qCWarning(lcApp,
              "The X display went away (the desktop session ended); quitting after the last "
              "usage-event flush");
    m_analytics.flushBeforeExit(kLastFlushTimeout);
    std::fflush(nullptr);
    // Without destructors or exit handlers: the toolkit's objects and its own clean-up would use
    // the dead display connection.
    std::quick_exit(0);
}

} // namespace wispen
