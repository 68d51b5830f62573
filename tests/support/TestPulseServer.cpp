#include "TestPulseServer.h"

#include "SpawnedProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wispen::test {

TestPulseServer::TestPulseServer()
    : TestPulseServer(Options{}) {}

TestPulseServer::TestPulseServer(Options options)
    : m_options(std::move(options))
    , m_dir(QDir::tempPath() + QStringLiteral("/wispen-pulse-XXXXXX")) {}

TestPulseServer::~TestPulseServer() {
    stop();
}

QString TestPulseServer::address() const {
    return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("native"));
}

bool TestPulseServer::start() {
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no scratch directory");
        return false;
    }
    const QString home = m_dir.filePath(QStringLiteral("home"));
    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // .fail: any line that does not work stops the server instead of leaving it half set up.
    QString script = QStringLiteral(".fail\nload-module module-native-protocol-unix socket=%1 "
                                    "auth-anonymous=1\n")
                         .arg(m_dir.filePath(QStringLiteral("native")));
    for (const auto& source : m_options.sources) {
        script += QStringLiteral("load-module module-pipe-source source_name=%1 file=%2 "
                                 "format=float32le rate=%3 channels=%4\n")
                      .arg(source.name, m_dir.filePath(source.name + QStringLiteral(".fifo")))
                      .arg(source.sampleRate)
                      .arg(source.channels);
    }
    if (m_options.nullSink) {
        script += QStringLiteral("load-module module-null-sink sink_name=testout\n");
    }
    if (!m_options.sources.empty()) {
        script += QStringLiteral("set-default-source %1\n").arg(m_options.sources.front().name);
    }
    const QString scriptPath = m_dir.filePath(QStringLiteral("server.pa"));
    QFile scriptFile(scriptPath);
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(scriptPath);
        return false;
    }
    scriptFile.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    m_server = std::make_unique<SpawnedProcess>();
    // -n: no default script; --system=no with a scratch HOME lets it run as root in CI too.
    if (!m_server->start(QStringLiteral("pulseaudio"),
                         {QStringLiteral("-n"),
                          QStringLiteral("--daemonize=no"),
                          QStringLiteral("--system=no"),
                          QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--use-pid-file=no"),
                          QStringLiteral("--disable-shm=yes"),
                          QStringLiteral("--log-target=stderr"),
                          QStringLiteral("-F"),
                          scriptPath},
                         env,
                         m_dir.filePath(QStringLiteral("server.log")))) {
        m_error = QStringLiteral("pulseaudio does not start: %1").arg(m_server->error());
        return false;
    }

    QElapsedTimer timer;
    timer.start();
    bool ready = false;
    while (!ready && timer.elapsed() < 10000 && m_server->isRunning()) {
        bool ok = false;
        pactl({QStringLiteral("info")}, &ok);
        ready = ok;
        if (!ready) {
            QThread::msleep(50);
        }
    }
    if (!ready) {
        QFile log(m_dir.filePath(QStringLiteral("server.log")));
        log.open(QIODevice::ReadOnly);
        m_error =
            QStringLiteral("pulseaudio does not answer: %1").arg(QString::fromUtf8(log.readAll()));
        stop();
        return false;
    }
    // Keep a writer open on every pipe so the source never sees the end of its input.
    for (const auto& source : m_options.sources) {
        const QByteArray fifo =
            QFile::encodeName(m_dir.filePath(source.name + QStringLiteral(".fifo")));
        m_pipes.push_back(::open(fifo.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    }
    return true;
}

void TestPulseServer::stop() {
    m_stopping = true;
    waitForFeeds();
    m_stopping = false;
    for (int fd : m_pipes) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    m_pipes.clear();
    if (m_server && m_server->isRunning()) {
        m_server->terminate();
        if (!m_server->waitForFinished(std::chrono::seconds(5))) {
            m_server->kill();
        }
    }
    m_server.reset();
    if (m_used) {
        if (m_savedPulseServer) {
            qputenv("PULSE_SERVER", *m_savedPulseServer);
        } else {
            qunsetenv("PULSE_SERVER");
        }
        m_used = false;
    }
}

void TestPulseServer::use() {
    if (!m_used) {
        m_savedPulseServer = qEnvironmentVariableIsSet("PULSE_SERVER")
                                 ? std::optional<QByteArray>(qgetenv("PULSE_SERVER"))
                                 : std::nullopt;
        m_used = true;
    }
    qputenv("PULSE_SERVER", address().toUtf8());
}

QString TestPulseServer::pactl(const QStringList& arguments, bool* ok) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), address());
    const std::optional<QByteArray> output =
        SpawnedProcess::run(QStringLiteral("pactl"), arguments, env, std::chrono::seconds(5));
    if (ok) {
        *ok = output.has_value();
    }
    return output ? QString::fromUtf8(*output) : QString();
}

int TestPulseServer::recordingStreams() const {
    bool ok = false;
    const QString listing = pactl(
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &ok);
    return ok ? int(listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size()) : 0;
}

int TestPulseServer::playbackStreams() const {
    bool ok = false;
    const QString listing = pactl(
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &ok);
    return ok ? int(listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size()) : 0;
}

std::optional<quint32> TestPulseServer::sourceIndex(const QString& name) const {
    bool ok = false;
    const QString listing =
        pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &ok);
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields.at(1) == name) {
            return fields.at(0).toUInt();
        }
    }
    return std::nullopt;
}

void TestPulseServer::feed(const QString& source, std::vector<float> samples) {
    int fd = -1;
    for (std::size_t i = 0; i < m_options.sources.size(); ++i) {
        if (m_options.sources[i].name == source && i < m_pipes.size()) {
            fd = m_pipes[i];
        }
    }
    if (fd < 0) {
        return;
    }
    // Each writer waits for the one before it, so feeds stay in order.
    std::thread previous;
    if (!m_writers.empty()) {
        previous = std::move(m_writers.back());
        m_writers.pop_back();
    }
    m_writers.emplace_back(
        [this, fd, samples = std::move(samples), previous = std::move(previous)]() mutable {
            if (previous.joinable()) {
                previous.join();
            }
            const auto* bytes = reinterpret_cast<const char*>(samples.data());
            std::size_t left = samples.size() * sizeof(float);
            while (left > 0) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written < 0 && errno == EAGAIN) {
                    if (m_stopping) {
                        return;
                    }
                    pollfd wait{fd, POLLOUT, 0};
                    ::poll(&wait, 1, 50);
                    continue;
                }
                if (written <= 0) {
                    return;
                }
                bytes += written;
                left -= std::size_t(written);
            }
        });
}

void TestPulseServer::waitForFeeds() {
    for (auto& writer : m_writers) {
        if (writer.joinable()) {
            writer.join();
        }
    }
    m_writers.clear();
}

} // namespace wispen::test
