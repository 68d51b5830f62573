#include "session/EngineSpeechInput.h"

#include "session/Logging.h"

namespace wispen {

EngineSpeechInput::EngineSpeechInput(EngineFactory factory, QObject* parent)
    : SpeechInput(parent)
    , m_factory(std::move(factory)) {}

EngineSpeechInput::~EngineSpeechInput() {
    m_lifetime.cancel();
    stop();
}

void EngineSpeechInput::setTranscript(const TranscriptState& state) {
    m_transcript = state;
    Q_EMIT transcriptChanged();
}

void EngineSpeechInput::setEngine(std::shared_ptr<TranscriptionEngine> engine) {
    m_engine = engine;
    const std::lock_guard lock(m_audioMutex);
    m_audioEngine = std::move(engine);
}

void EngineSpeechInput::resetTranscript() {
    setTranscript({});
}

QCoro::Task<bool> EngineSpeechInput::start() {
    const CancellationToken alive = m_lifetime.token();
    std::shared_ptr<TranscriptionEngine> engine = m_factory();
    setEngine(engine);
    const auto started = co_await engine->start();
    if (alive.isCancelled()) {
        co_return false;
    }
    if (!started) {
        m_lastError = started.error().message;
        qCWarning(lcSession, "Failed to start engine: %s", qPrintable(m_lastError));
        setEngine(nullptr);
        co_return false;
    }
    const TranscriptStream stream = *started;
    m_updateTask.start([this, stream](CancellationToken token) -> QCoro::Task<> {
        while (auto update = co_await stream->next(token)) {
            if (token.isCancelled()) {
                co_return;
            }
            setTranscript(TranscriptState::fromUpdate(*update));
        }
    });
    co_return true;
}

void EngineSpeechInput::feedAudio(const PcmBuffer& buffer) {
    std::shared_ptr<TranscriptionEngine> engine;
    {
        const std::lock_guard lock(m_audioMutex);
        engine = m_audioEngine;
    }
    if (engine) {
        engine->feedAudio(buffer);
    }
}

QCoro::Task<QString> EngineSpeechInput::finalize() {
    const CancellationToken alive = m_lifetime.token();
    m_updateTask.cancel();
    QString text;
    if (std::shared_ptr<TranscriptionEngine> engine = m_engine) {
        text = co_await engine->finalize();
        if (alive.isCancelled()) {
            co_return text;
        }
    }
    setEngine(nullptr);
    if (text.isEmpty()) {
        text = m_transcript.full();
    }
    setTranscript({text, {}, true});
    co_return text;
}

void EngineSpeechInput::stop() {
    m_updateTask.cancel();
    if (m_engine) {
        m_engine->stop();
    }
    setEngine(nullptr);
}

} // namespace wispen
