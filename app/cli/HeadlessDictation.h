#pragma once

#include <QString>

#include <optional>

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

} // namespace wispen::cli
