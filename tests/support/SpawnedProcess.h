#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace wispen::test {

// A child process for the test fixtures, started with posix_spawn rather than fork (QProcess):
// nothing of this process runs in the child, which ThreadSanitizer's runtime needs (clang 14's
// fails an internal check after fork() in a process with threads).
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Starts `program` (looked up in PATH) with `environment`; its standard output and error go
    // to `outputFile`, or, when that is empty, its standard output is kept for output() and its
    // errors are dropped. False with a reason in error().
    bool start(const QString& program,
               const QStringList& arguments,
               const QProcessEnvironment& environment,
               const QString& outputFile = {});
    bool isRunning();
    // Waits for the end, at most `timeout`; false when it still runs.
    bool waitForFinished(std::chrono::milliseconds timeout);
    // Exit code of a process that ended normally, else nullopt (still running, killed).
    std::optional<int> exitCode() const { return m_exitCode; }
    void terminate();
    void kill();
    // Its standard output when started without an output file (read as it runs and at its end).
    QByteArray output();
    const QString& error() const { return m_error; }

    // Runs `program` to its end (at most `timeout`) and returns its output, or nullopt when it
    // did not start, did not end in time or exited with another code than 0.
    static std::optional<QByteArray> run(const QString& program,
                                         const QStringList& arguments,
                                         const QProcessEnvironment& environment,
                                         std::chrono::milliseconds timeout);

private:
    void reap(int options);
    void drain();

    pid_t m_pid = -1;
    int m_pipe = -1;
    QByteArray m_output;
    std::optional<int> m_exitCode;
    QString m_error;
};

} // namespace wispen::test
