#include "cli/Commands.h"
#include "cli/HeadlessDictation.h"

#include <QTextStream>

namespace wispen::cli {

namespace {

void printUsage(QTextStream& out) {
    out << "Usage: wispen dictate FILE [--shift] [--agent NAME]\n\n"
        << "Runs one whole dictation with the recording FILE (WAV, or 16 kHz 16-bit mono .raw) in\n"
        << "place of the microphone: live transcript, send to the agent, progress, reply.\n\n"
        << "  --shift        attach a screenshot and the browser URL, as Shift at key-down\n"
        << "  --agent NAME   send to the configured agent NAME instead of a spoken trigger\n";
    out.flush();
}

} // namespace

int runDictate(const QStringList& arguments) {
    QTextStream err(stderr);
    HeadlessDictation options;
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
        } else if (!argument.startsWith(QLatin1Char('-')) && options.audioFile.isEmpty()) {
            options.audioFile = argument;
        } else {
            err << "wispen dictate: unexpected argument '" << argument << "'\n";
            printUsage(err);
            return Usage;
        }
    }
    if (options.audioFile.isEmpty()) {
        printUsage(err);
        return Usage;
    }
    return runHeadlessDictation(options);
}

} // namespace wispen::cli
