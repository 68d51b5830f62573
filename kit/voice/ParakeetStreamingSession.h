#pragma once

#include "async/AsyncQueue.h"
#include "async/Result.h"
#include "voice/ParakeetRuntime.h"
#include "voice/PcmBuffer.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace wispen {

// One report of a streaming session.
struct ParakeetSessionUpdate {
    QString text; // newly confirmed words, or the unconfirmed tail
    bool isConfirmed = false;
    QString confirmedSoFar; // the session's whole confirmed transcript at this update

    bool operator==(const ParakeetSessionUpdate&) const = default;
};

// A recognition stream over a loaded model, computed on a worker thread of its own so that
// neither the audio thread nor the main thread waits for the model. Operations are serialised
// in call order on that worker; results come back on the main thread.
class ParakeetStreamingSession {
public:
    explicit ParakeetStreamingSession(std::shared_ptr<const ParakeetModels> models);
    // Cancels; never waits for the worker, which ends on its own.
    ~ParakeetStreamingSession();
    Q_DISABLE_COPY_MOVE(ParakeetStreamingSession)

    // Opens the recognition stream; fails with the library's error.
    QCoro::Task<std::optional<Error>> start();

    // Main thread. The updates in order; finished when the session finishes or is cancelled.
    AsyncQueue<ParakeetSessionUpdate>& updates();
    QString confirmedTranscript() const;

    // Any thread, returns at once: queues the buffer (shared, not copied) for recognition.
    void streamAudio(const PcmBuffer& buffer);
    // Any thread: seconds of audio queued and not yet recognised.
    double pendingAudioSeconds() const;

    // Recognises what is queued and returns the whole text; the update stream then ends.
    QCoro::Task<Result<QString>> finish();

    // Drops the stream; a pending finish() fails. Any number of times.
    void cancel();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace wispen
