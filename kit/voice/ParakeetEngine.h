#pragma once

#include "async/Cancellation.h"
#include "async/TaskHandle.h"
#include "voice/ParakeetRuntime.h"
#include "voice/TranscriptionEngine.h"

#include <QObject>

#include <memory>
#include <mutex>

namespace wispen {

class ParakeetStreamingSession;

// The local Parakeet model as a TranscriptionEngine: one streaming session per dictation, fed
// from the capture thread without waiting, its confirmed and unconfirmed text turned into
// TranscriptUpdates on the main thread.
class ParakeetEngine final : public QObject, public TranscriptionEngine {
    Q_OBJECT

public:
    explicit ParakeetEngine(std::shared_ptr<const ParakeetModels> models,
                            QObject* parent = nullptr);
    ~ParakeetEngine() override;
    Q_DISABLE_COPY_MOVE(ParakeetEngine)

    QCoro::Task<Result<TranscriptStream>> start() override;
    void feedAudio(const PcmBuffer& buffer) override;
    QCoro::Task<QString> finalize() override;
    void stop() override;
    double pendingAudioSeconds() const override;

private:
    void dropActiveManager();

    std::shared_ptr<const ParakeetModels> m_models;
    // The session of the current run, used on the main thread.
    std::shared_ptr<ParakeetStreamingSession> m_streamingManager;
    // The same session as the capture thread sees it; only ever used under the lock, so the
    // session is never released on that thread.
    mutable std::mutex m_activeMutex;
    std::shared_ptr<ParakeetStreamingSession> m_activeManager;
    TaskHandle m_updateTask;
    CancellationSource m_lifetime;
};

} // namespace wispen
