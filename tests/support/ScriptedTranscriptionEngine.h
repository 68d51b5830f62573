#pragma once

#include "voice/TranscriptionEngine.h"

#include <QList>

#include <atomic>
#include <memory>
#include <optional>

namespace wispen::test {

// What one scripted engine was asked to do, kept after the engine is gone.
struct ScriptedEngineRecord {
    TranscriptionEngineType type = TranscriptionEngineType::BuiltIn;
    bool hadModels = false;
    // The update stream handed out by start(); the test pushes updates into it.
    TranscriptStream stream;
    std::atomic_int buffersFed = 0;
    int finalizes = 0;
    int stops = 0;
};

// A TranscriptionEngine whose behaviour the test sets: start fails or hands out a stream the test
// drives; finalize returns a fixed text.
class ScriptedTranscriptionEngine final : public TranscriptionEngine {
public:
    struct Script {
        std::optional<Error> startError;
        QString finalText;
    };

    ScriptedTranscriptionEngine(Script script, std::shared_ptr<ScriptedEngineRecord> record)
        : m_script(std::move(script))
        , m_record(std::move(record)) {}

    QCoro::Task<Result<TranscriptStream>> start() override {
        if (m_script.startError) {
            co_return *m_script.startError;
        }
        // A local: GCC 12 moves from a member named in co_return.
        auto stream = std::make_shared<AsyncQueue<TranscriptUpdate>>();
        m_record->stream = stream;
        co_return stream;
    }
    void feedAudio(const PcmBuffer&) override { ++m_record->buffersFed; }
    QCoro::Task<QString> finalize() override {
        ++m_record->finalizes;
        if (m_record->stream) {
            m_record->stream->finish();
        }
        // A copy: GCC 12 moves from a member named in co_return.
        QString text = m_script.finalText;
        co_return text;
    }
    void stop() override {
        ++m_record->stops;
        if (m_record->stream) {
            m_record->stream->finish();
        }
    }

private:
    Script m_script;
    std::shared_ptr<ScriptedEngineRecord> m_record;
};

} // namespace wispen::test
