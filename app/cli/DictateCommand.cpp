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
    HeadlessDictation options;
    const auto stop = parseHeadlessArguments(
        arguments, "dictate", printUsage, &options, [&](const QString& argument, bool literal) {
            if (options.audioFile.isEmpty() &&
                (literal || !argument.startsWith(QLatin1Char('-')))) {
                options.audioFile = argument;
                return true;
            }
            return false;
        });
    if (stop) {
        return *stop;
    }
    if (options.audioFile.isEmpty()) {
        QTextStream err(stderr);
        printUsage(err);
        return Usage;
    }
    return runHeadlessDictation(options);
}

} // namespace wispen::cli
