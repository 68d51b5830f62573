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
    HeadlessDictation options;
    QStringList words;
    const auto stop = parseHeadlessArguments(
        arguments, "send", printUsage, &options, [&](const QString& argument, bool literal) {
            if (!literal && argument.startsWith(QLatin1String("--"))) {
                return false;
            }
            words << argument;
            return true;
        });
    if (stop) {
        return *stop;
    }
    if (words.join(QLatin1Char(' ')).trimmed().isEmpty()) {
        QTextStream err(stderr);
        printUsage(err);
        return Usage;
    }
    options.text = words.join(QLatin1Char(' '));
    return runHeadlessDictation(options);
}

} // namespace wispen::cli
