#pragma once

#include <QStringList>

#include <span>

namespace wispen::cli {

// Exit codes shared by the subcommands: each failing stage has its own.
enum ExitCode : int {
    Ok = 0,
    Usage = 1,   // bad arguments
    Input = 2,   // a file or value given by the user is unusable
    Failure = 3, // the operation itself failed (peer, device, model)
};

// A subcommand gets its own arguments (argv without "wispen" and its name) and returns an exit
// code. A QCoreApplication exists when it runs.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(const QStringList& arguments);
};

std::span<const Command> commands();
const Command* findCommand(const QString& name);

// One function per subcommand, each in its own file.
int runVersion(const QStringList& arguments);
int runKeys(const QStringList& arguments);
int runCapture(const QStringList& arguments);
int runConfig(const QStringList& arguments);
int runIdentity(const QStringList& arguments);
int runDictate(const QStringList& arguments);
int runSend(const QStringList& arguments);
int runPtt(const QStringList& arguments);
int runStatus(const QStringList& arguments);
int runModels(const QStringList& arguments);
int runTranscribe(const QStringList& arguments);
int runGateway(const QStringList& arguments);

} // namespace wispen::cli
