#include "voice/ParakeetEngine.h"

#include "voice/Logging.h"
#include "voice/ParakeetStreamingSession.h"

namespace wispen {

ParakeetEngine::ParakeetEngine(std::shared_ptr<const ParakeetModels> models, QObject* parent)
    : QObject(parent)
    , m_models(std::move(models)) {}

ParakeetEngine::~ParakeetEngine() {
    m_lifetime.cancel();
    stop();
}

QCoro::Task<Result<TranscriptStream>> ParakeetEngine::start() {
    if (!m_models) {
        co_return Error{QStringLiteral("No Parakeet model is loaded.")};
    }
    auto session = std::make_shared<ParakeetStreamingSession>(m_models);
    m_streamingManager = session;
    {
        std::lock_guard lock(m_activeMutex);
        m_activeManager = session;
    }
    const CancellationToken lifetime = m_lifetime.token();
    const auto failed = co_await session->start();
    if (lifetime.isCancelled()) {
        co_return Error{QStringLiteral("The engine is gone.")};
    }
    if (failed) {
        if (m_streamingManager == session) {
            dropActiveManager();
            m_streamingManager.reset();
        }
        co_return *failed;
    }
    if (m_streamingManager != session) {
        co_return Error{QStringLiteral("Recognition was stopped while it started.")};
    }

    auto output = std::make_shared<AsyncQueue<TranscriptUpdate>>();
    m_updateTask.start([session, output](CancellationToken token) -> QCoro::Task<> {
        while (auto update = co_await session->updates().next(token)) {
            output->push({update->text, update->isConfirmed, update->confirmedSoFar});
        }
        output->finish();
    });
    co_return output;
}

void ParakeetEngine::feedAudio(const PcmBuffer& buffer) {
    std::lock_guard lock(m_activeMutex);
    if (m_activeManager) {
        m_activeManager->streamAudio(buffer);
    }
}

QCoro::Task<QString> ParakeetEngine::finalize() {
    auto session = m_streamingManager;
    if (!session) {
        co_return QString();
    }
    // Audio after the end of the dictation has no place in its text.
    dropActiveManager();
    const CancellationToken lifetime = m_lifetime.token();
    const auto text = co_await session->finish();
    if (lifetime.isCancelled()) {
        co_return text.ok() ? text.value() : QString();
    }
    if (m_streamingManager == session) {
        m_streamingManager.reset();
    }
    if (!text) {
        qCWarning(lcParakeet, "Finalize error: %s", qPrintable(text.error().message));
        co_return QString();
    }
    co_return text.value();
}

void ParakeetEngine::stop() {
    dropActiveManager();
    m_updateTask.cancel();
    if (auto session = std::exchange(m_streamingManager, {})) {
        // Returns at once; the session's worker winds down by itself.
        session->cancel();
    }
}

double ParakeetEngine::pendingAudioSeconds() const {
    std::lock_guard lock(m_activeMutex);
    return m_activeManager ? m_activeManager->pendingAudioSeconds() : 0.0;
}

void ParakeetEngine::dropActiveManager() {
    std::shared_ptr<ParakeetStreamingSession> dropped;
    {
        std::lock_guard lock(m_activeMutex);
        dropped = std::exchange(m_activeManager, {});
    }
}

} // namespace wispen
