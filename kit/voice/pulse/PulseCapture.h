#pragma once

#include "async/Result.h"
#include "voice/PcmBuffer.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct pa_mainloop;

namespace wispen {

// Records one PulseAudio source (PulseAudio or PipeWire's pulse server) on a capture thread of
// its own, in the source's native rate and channel count as 32-bit float, and hands out
// fixed-size buffers.
class PulseCapture {
public:
    struct Format {
        quint32 sourceIndex = 0;
        QString sourceName;
        int sampleRate = 0;
        int channels = 0;
    };
    using BufferHandler = std::function<void(const PcmBuffer&)>;
    // Called once on the capture thread: the format once recording runs, or why it cannot.
    using StartedHandler = std::function<void(Result<Format>)>;

    // How long connecting and opening the source may take.
    static constexpr int kStartTimeoutMs = 5000;

    // `sourceIndex` absent: the server's default source. `onBuffer` runs on the capture thread.
    PulseCapture(std::optional<quint32> sourceIndex, int bufferFrames, BufferHandler onBuffer);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    void start(StartedHandler onStarted);

    // Ends the capture and returns once the capture thread is gone; the frames of an unfinished
    // buffer are handed out first as a shorter buffer. Harmless when not started.
    void stop();

private:
    void run(StartedHandler onStarted);

    std::optional<quint32> m_sourceIndex;
    int m_bufferFrames;
    BufferHandler m_onBuffer;
    std::atomic<bool> m_stopRequested = false;
    void setMainloop(pa_mainloop* loop);

    std::mutex m_loopMutex;
    pa_mainloop* m_mainloop = nullptr;
    std::thread m_thread;
};

} // namespace wispen
