#pragma once

#include "async/TaskHandle.h"
#include "session/SpeechInput.h"

#include <functional>
#include <memory>
#include <mutex>

namespace wispen {

// Speech input from one engine kind, made fresh for every dictation: for headless runs that name
// their engine. Updates become the live transcript; the final text falls back to the last live
// transcript when the engine returns none.
class EngineSpeechInput final : public SpeechInput {
    Q_OBJECT

public:
    using EngineFactory = std::function<std::unique_ptr<TranscriptionEngine>()>;

    explicit EngineSpeechInput(EngineFactory factory, QObject* parent = nullptr);
    ~EngineSpeechInput() override;

    TranscriptState transcript() const override { return m_transcript; }
    void resetTranscript() override;
    QCoro::Task<bool> start() override;
    void feedAudio(const PcmBuffer& buffer) override;
    QCoro::Task<QString> finalize() override;
    void stop() override;

    // The reason the last start() failed.
    QString lastError() const { return m_lastError; }

private:
    void setTranscript(const TranscriptState& state);
    void setEngine(std::shared_ptr<TranscriptionEngine> engine);

    EngineFactory m_factory;
    std::shared_ptr<TranscriptionEngine> m_engine;
    std::mutex m_audioMutex;
    std::shared_ptr<TranscriptionEngine> m_audioEngine; // read by the capture thread
    TaskHandle m_updateTask;
    TranscriptState m_transcript;
    QString m_lastError;
    CancellationSource m_lifetime;
};

} // namespace wispen
