#include "cli/Commands.h"
#include "cli/HeadlessDictation.h"

#include <QTextStream>

namespace wispen::cli {

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen send TEXT [--shift] [--agent NAME]\n\n"
        << "Sends TEXT as a dictation would: header, send to the agent, progress, reply.\n\n"
        << "  --shift        attach a screenshot and the browser URL, as Shift at key-down\n"
        << "  --agent NAME   send to the configured agent NAME instead of a spoken trigger\n";
    out.flush();
}

} // namespace

int runSend(const QStringList& arguments) {
    QTextStream err(stderr);
    HeadlessDictation options;
    QStringList words;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--shift")) {
            options.withShift = true;
        } else if (argument == QLatin1String("--agent") && i + 1 < arguments.size()) {
            options.agent = arguments[++i];
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            QTextStream out(stdout);
            printUsage(out);
            return Ok;
        } else if (argument == QLatin1String("--")) {
            words << arguments.mid(i + 1);
            break;
        } else if (argument.startsWith(QLatin1String("--"))) {
            err << "wispen send: unexpected argument '" << argument << "'\n";
            printUsage(err);
            return Usage;
        } else {
            words << argument;
        }
    }
    if (words.join(QLatin1Char(' ')).trimmed().isEmpty()) {
        printUsage(err);
        return Usage;
    }
    options.text = words.join(QLatin1Char(' '));
    return runHeadlessDictation(options);
}

} // namespace wispen::cli
