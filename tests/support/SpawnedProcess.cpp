#include "SpawnedProcess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wispen::test {

namespace {

// argv/envp for posix_spawn, owning their strings.
struct CStrings {
    explicit CStrings(const QStringList& list) {
        for (const QString& item : list) {
            storage.push_back(item.toLocal8Bit());
        }
        for (QByteArray& item : storage) {
            pointers.push_back(item.data());
        }
        pointers.push_back(nullptr);
    }
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
};

} // namespace

SpawnedProcess::~SpawnedProcess() {
    if (m_pid > 0) {
        kill();
    }
    if (m_pipe >= 0) {
        ::close(m_pipe);
    }
}

bool SpawnedProcess::start(const QString& program,
                           const QStringList& arguments,
                           const QProcessEnvironment& environment,
                           const QString& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    const QByteArray outputPath = QFile::encodeName(outputFile);
    if (outputFile.isEmpty()) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    CStrings argv(QStringList{program} + arguments);
    CStrings envp(environment.toStringList());
    const QByteArray file = program.toLocal8Bit();
    const int rc = posix_spawnp(
        &m_pid, file.constData(), &actions, nullptr, argv.pointers.data(), envp.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    if (rc != 0) {
        m_pid = -1;
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
        }
        m_error = QStringLiteral("%1: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return false;
    }
    m_pipe = pipeFds[0];
    if (m_pipe >= 0) {
        ::fcntl(m_pipe, F_SETFL, ::fcntl(m_pipe, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void SpawnedProcess::reap(int options) {
    if (m_pid <= 0) {
        return;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, options) == m_pid) {
        m_pid = -1;
        if (WIFEXITED(status)) {
            m_exitCode = WEXITSTATUS(status);
        }
    }
}

void SpawnedProcess::drain() {
    if (m_pipe < 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_pipe, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        m_output.append(buffer, n);
    }
}

bool SpawnedProcess::isRunning() {
    drain();
    reap(WNOHANG);
    return m_pid > 0;
}

bool SpawnedProcess::waitForFinished(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
    return true;
}

void SpawnedProcess::terminate() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
    }
}

void SpawnedProcess::kill() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
}

QByteArray SpawnedProcess::output() {
    drain();
    return m_output;
}

std::optional<QByteArray> SpawnedProcess::run(const QString& program,
                                              const QStringList& arguments,
                                              const QProcessEnvironment& environment,
                                              std::chrono::milliseconds timeout) {
    SpawnedProcess process;
    if (!process.start(program, arguments, environment)) {
        return std::nullopt;
    }
    if (!process.waitForFinished(timeout) || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.output();
}

} // namespace wispen::test
