#include "AppState.h"
#include "LogHandler.h"
#include "analytics/Analytics.h"
#include "cli/Commands.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "identity/DeviceIdentity.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstring>

using namespace wispen;

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen [--version] [COMMAND [ARGS...]]\n\n"
        << "Without a command, starts Wispen.\n\nCommands:\n";
    for (const auto& command : cli::commands()) {
        out << "  " << QString::fromLatin1(command.name).leftJustified(14) << command.summary
            << "\n";
    }
    out.flush();
}

int runApp(QCoreApplication& app) {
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
        QTextStream err(stderr);
        err << "wispen: Wispen is already running (" << running << ").\n"
            << "Use 'wispen ptt' and 'wispen status' to talk to it.\n";
        return cli::Failure;
    }
    state.init();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wispen"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WISPEN_VERSION));
    installLogHandler();

    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        return runApp(app);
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
        return command->run(arguments);
    }
    QTextStream err(stderr);
    err << "wispen: unknown command '" << first << "'\n\n";
    printUsage(err);
    return cli::Usage;
}
