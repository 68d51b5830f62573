#pragma once

#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace wispen::test {

class SpawnedProcess;

// A private PulseAudio server for tests: scratch HOME and runtime directory, a socket of its
// own, anonymous access, and pipe sources whose samples the test writes. It never touches the
// user's audio server; use() points this process's clients (PULSE_SERVER) at it.
class TestPulseServer {
public:
    struct Source {
        QString name;
        int sampleRate = 48000;
        int channels = 2;
    };
    struct Options {
        // The first source becomes the default source.
        std::vector<Source> sources{Source{QStringLiteral("testmic"), 48000, 2}};
        // An output whose monitor is a source too (not an input).
        bool nullSink = false;
    };

    TestPulseServer();
    explicit TestPulseServer(Options options);
    ~TestPulseServer();

    // Starts the server and waits until it answers; false with a reason in error().
    bool start();
    void stop();
    const QString& error() const { return m_error; }

    // "unix:<socket>"
    QString address() const;
    // Points PULSE_SERVER of this process at the server (restored by stop()).
    void use();

    // The server's index of a source, by name.
    std::optional<quint32> sourceIndex(const QString& name) const;
    // How many recording streams are open on the server's sources.
    int recordingStreams() const;
    // How many playback streams are open on the server's sinks.
    int playbackStreams() const;

    // Writes interleaved float samples into a pipe source, on a writer thread (the pipe holds
    // only 64 KiB and the server reads it at its own pace). Feeds are written in order.
    void feed(const QString& source, std::vector<float> samples);
    // Waits until every feed has been written.
    void waitForFeeds();

private:
    QString pactl(const QStringList& arguments, bool* ok = nullptr) const;

    Options m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<SpawnedProcess> m_server;
    std::vector<int> m_pipes;
    std::vector<std::thread> m_writers;
    std::atomic<bool> m_stopping = false;
    QString m_error;
    std::optional<QByteArray> m_savedPulseServer;
    bool m_used = false;
};

} // namespace wispen::test
