#pragma once

#include "async/Cancellation.h"
#include "async/TaskHandle.h"
#include "voice/ParakeetModelManager.h"
#include "voice/TranscriptionEngine.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace wispen {

class Clock;
class Preferences;

// The one way the rest of the program does speech recognition. For every dictation it picks an
// engine (the built-in recogniser or the local Parakeet model), starts it, publishes its updates
// as the live transcript, and finalises or stops it. It owns the Parakeet model manager and, after
// a dictation, decides whether to offer the switch to the local model.
//
// Main thread, except feedAudio().
class SpeechTranscriber : public QObject {
    Q_OBJECT
    Q_PROPERTY(wispen::TranscriptState transcript READ transcript NOTIFY transcriptChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY activeEngineChanged)
    Q_PROPERTY(QString activeEngineType READ activeEngineTypeName NOTIFY activeEngineTypeChanged)
    Q_PROPERTY(bool showEngineUpgradeNudge READ showEngineUpgradeNudge NOTIFY
                   showEngineUpgradeNudgeChanged)
    Q_PROPERTY(QString preferredEngine READ preferredEngineName WRITE setPreferredEngineName NOTIFY
                   preferredEngineChanged)
    Q_PROPERTY(wispen::ParakeetModelManager* parakeetManager READ parakeetManager CONSTANT)

public:
    // Makes the engine for one dictation: the built-in recogniser or the local model
    // (Parakeet, with the loaded model set).
    using EngineFactory = std::function<std::unique_ptr<TranscriptionEngine>(
        TranscriptionEngineType type, std::shared_ptr<const ParakeetModels> models)>;

    SpeechTranscriber(Preferences& preferences,
                      std::unique_ptr<ParakeetModelManager> parakeetManager,
                      EngineFactory engineFactory,
                      QObject* parent = nullptr);
    // The app's transcriber: the model in its standard place, the standard engines.
    SpeechTranscriber(Preferences& preferences, Clock& clock, QObject* parent = nullptr);

    // The built-in recogniser (always US English) or ParakeetEngine over the loaded models.
    static EngineFactory standardEngineFactory(Clock& clock);
    ~SpeechTranscriber() override;
    Q_DISABLE_COPY_MOVE(SpeechTranscriber)

    // Brings the local model to ready or failed; logs when it is ready.
    QCoro::Task<> loadModels();

    // Chooses and starts an engine; true when recognition runs.
    QCoro::Task<bool> start();
    // Any thread: hands one buffer to the running engine; dropped when none runs.
    void feedAudio(const PcmBuffer& buffer);
    // Ends recognition and returns the final text (the last live transcript when the engine
    // has none).
    QCoro::Task<QString> finalize();
    // Ends recognition at once; the transcript stays as it is.
    void stop();

    const TranscriptState& transcript() const { return m_transcript; }
    // The session clears the transcript at the start of each dictation.
    void resetTranscript();

    bool isRunning() const { return m_activeEngine != nullptr; }
    TranscriptionEngineType activeEngineType() const { return m_activeEngineType; }
    bool showEngineUpgradeNudge() const { return m_showEngineUpgradeNudge; }
    ParakeetModelManager* parakeetManager() const { return m_parakeetManager.get(); }

    // Stored under "wispen.transcriptionEngine"; missing or unknown values read as Auto.
    TranscriptionEngineType preferredEngine() const;
    void setPreferredEngine(TranscriptionEngineType engine);

    // The nudge's two answers; each closes it for good.
    Q_INVOKABLE void switchToParakeet();
    Q_INVOKABLE void dismissEngineNudge();

Q_SIGNALS:
    void transcriptChanged();
    void activeEngineChanged();
    void activeEngineTypeChanged();
    void showEngineUpgradeNudgeChanged();
    void preferredEngineChanged();

private:
    // The idle time after which the Parakeet model is freed, from the preferences.
    void applyIdleRelease();
    QString activeEngineTypeName() const;
    QString preferredEngineName() const;
    void setPreferredEngineName(const QString& name);
    void setTranscript(TranscriptState transcript);
    void setActiveEngineType(TranscriptionEngineType type);
    void setShowEngineUpgradeNudge(bool show);
    void setActiveEngine(std::shared_ptr<TranscriptionEngine> engine);
    void checkUpgradeNudge();

    Preferences& m_preferences;
    std::unique_ptr<ParakeetModelManager> m_parakeetManager;
    EngineFactory m_engineFactory;

    std::shared_ptr<TranscriptionEngine> m_activeEngine;
    // The same engine for the capture thread; read and cleared under the lock.
    mutable std::mutex m_audioMutex;
    std::shared_ptr<TranscriptionEngine> m_audioEngine;
    TaskHandle m_updateTask;

    TranscriptState m_transcript;
    TranscriptionEngineType m_activeEngineType = TranscriptionEngineType::BuiltIn;
    bool m_showEngineUpgradeNudge = false;
    CancellationSource m_lifetime;
};

} // namespace wispen
