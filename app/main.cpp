#include "AppState.h"
#include "LogHandler.h"
#include "cli/Commands.h"
#include "config/ConfigManager.h"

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
    AppState state(clock, config);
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
