#include "AppState.h"
#include "DesktopLifetime.h"
#include "DesktopShell.h"
#include "LogHandler.h"
#include "Logging.h"
#include "SessionBus.h"
#include "analytics/Analytics.h"
#include "cli/Commands.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "identity/DeviceIdentity.h"
#include "input/PushToTalk.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDBusMessage>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTextStream>
#include <QtQml/QQmlExtensionPlugin>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

// The views are a static QML module linked into the executable.
Q_IMPORT_QML_PLUGIN(Wispen_UiPlugin)

using namespace wispen;

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen [--version] [COMMAND [ARGS...]]\n\n"
        << "Without a command, starts Wispen.\n\nCommands:\n"
        << "  " << QStringLiteral("settings").leftJustified(14)
        << "Opens the settings window (starting Wispen when it is not running)\n";
    for (const auto& command : cli::commands()) {
        out << "  " << QString::fromLatin1(command.name).leftJustified(14) << command.summary
            << "\n";
    }
    out.flush();
}

// SIGTERM (logout, service stop) and SIGINT (Ctrl+C) quit as the menu's quit does: after one last
// usage-event flush. A second signal while that runs quits at once.
int s_signalSocket[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(s_signalSocket[0], &byte, 1);
}

void quitOnSignals(QCoreApplication& app, Analytics& analytics) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_signalSocket) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(s_signalSocket[1], QSocketNotifier::Read, &app);
    auto quitting = std::make_shared<bool>(false);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, &analytics, quitting] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(s_signalSocket[1], &byte, 1);
        if (*quitting) {
            QCoreApplication::quit();
            return;
        }
        *quitting = true;
        QCoro::connect(analytics.flush(), &app, [] { QCoreApplication::quit(); });
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Opening the app again brings up the running instance's settings.
void printAlreadyRunning(const QString& owner) {
    QTextStream err(stderr);
    err << "wispen: Wispen is already running (" << owner << ").\n";
    const QDBusMessage reply =
        callRunningInstance(QDBusMessage::createMethodCall(QString::fromLatin1(kBusService),
                                                           QString::fromLatin1(kBusPath),
                                                           QString::fromLatin1(kBusInterface),
                                                           QStringLiteral("ShowSettings")));
    if (reply.type() != QDBusMessage::ErrorMessage) {
        err << "Its settings window is open.\n";
    }
    err << "Use 'wispen ptt' and 'wispen status' to talk to it.\n";
}

// The app draws its overlay through X11 (XWayland in a Wayland session), where a window may place
// itself and stay on top.
// False when there is no X display to draw on (none named, or the one named does not answer, as
// after a logout or in an SSH session): Qt would abort, so the app runs without its face.
bool prepareDisplay() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("xcb")) {
        return true;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

int runApp(QCoreApplication& app, bool withDesktop, bool openSettings) {
    // Before anything else is set up; the registration below settles a race.
    if (const auto owner = SessionBus::runningInstance()) {
        printAlreadyRunning(*owner);
        return cli::Failure;
    }
    SystemClock clock;
    ConfigManager config(clock);
    Preferences preferences;
    Analytics analytics(
        clock, Analytics::loadOrCreateDeviceId(preferences), Analytics::enabledByEnvironment());
    AppState state(clock,
                   config,
                   preferences,
                   analytics,
                   DeviceIdentity::loadOrCreate(),
                   AppState::Platform::standard(clock));
    QString running;
    if (state.registerBusService(&running) == AppState::BusService::AlreadyRunning) {
        printAlreadyRunning(running);
        return cli::Failure;
    }
    quitOnSignals(app, analytics);
    state.setHasWindows(withDesktop);
    state.init();
    std::unique_ptr<DesktopShell> shell;
    if (withDesktop) {
        shell = std::make_unique<DesktopShell>(clock, state);
        if (openSettings) {
            QCoro::connect(state.startUpFinished(), &app, [&state] { state.showSettings(); });
        }
    } else {
        qCWarning(lcApp,
                  "No display: running without the overlay and the tray (wispen ptt and wispen "
                  "status still work)");
    }
    DesktopLifetime lifetime(clock, state, analytics, withDesktop);
    return app.exec();
}

// Lets the coroutines that the finished command's objects cancelled as they went run to their end:
// their wake-ups are queued events, and a frame left suspended at exit is memory never freed.
int afterPendingWork(int code) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    // Starting the app (no command) needs a display for its overlay and tray; the commands run
    // without one.
    const bool opensSettings = argc == 2 && std::strcmp(argv[1], "settings") == 0;
    const bool startsApp = argc < 2 || opensSettings;
    const bool withDesktop = startsApp && prepareDisplay();
    std::unique_ptr<QCoreApplication> application;
    if (withDesktop) {
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication& app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("wispen"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WISPEN_VERSION));
    installLogHandler();

    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty() || opensSettings) {
        return afterPendingWork(runApp(app, withDesktop, opensSettings));
    }
    const QString first = arguments.takeFirst();
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        return cli::runVersion({});
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        QTextStream out(stdout);
        printUsage(out);
        return cli::Ok;
    }
    if (const auto* command = cli::findCommand(first)) {
        return afterPendingWork(command->run(arguments));
    }
    QTextStream err(stderr);
    err << "wispen: unknown command '" << first << "'\n\n";
    printUsage(err);
    return cli::Usage;
}
