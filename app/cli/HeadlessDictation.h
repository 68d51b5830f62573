#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTextStream;

namespace wispen::cli {

// One whole dictation without a desktop: the real session coordinator against the configured
// gateway, with a recording (or a text) in place of the microphone. Progress goes to standard
// error, the agent's reply to standard output.
struct HeadlessDictation {
    QString audioFile;            // dictate: the recording
    std::optional<QString> text;  // send: the words, in place of speech
    bool withShift = false;       // screenshot and browser URL, as Shift at key-down
    std::optional<QString> agent; // the agent to send to, instead of spoken triggers
    int connectTimeoutSeconds = 30;
};

int runHeadlessDictation(const HeadlessDictation& options);

// Reads the options the headless commands share (--shift, --agent NAME, --help) into `options`
// and hands every other argument to `take`, which returns false for one the command does not
// accept; after "--" arguments are handed over as `literal`. Returns an exit code when the
// command stops here: help shown, or a usage error (with the usage on standard error).
std::optional<int>
parseHeadlessArguments(const QStringList& arguments,
                       const char* command,
                       void (*printUsage)(QTextStream&),
                       HeadlessDictation* options,
                       const std::function<bool(const QString& argument, bool literal)>& take);

} // namespace wispen::cli
