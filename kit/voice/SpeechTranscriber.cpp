#include "voice/SpeechTranscriber.h"

#include "config/Preferences.h"
#include "voice/Logging.h"
#include "voice/ParakeetEngine.h"
#include "voice/ParakeetNativeRuntime.h"
#include "voice/SystemSpeechEngine.h"

namespace wispen {

SpeechTranscriber::SpeechTranscriber(Preferences& preferences,
                                     std::unique_ptr<ParakeetModelManager> parakeetManager,
                                     EngineFactory engineFactory,
                                     QObject* parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_parakeetManager(std::move(parakeetManager))
    , m_engineFactory(std::move(engineFactory)) {}

SpeechTranscriber::SpeechTranscriber(Preferences& preferences, Clock& clock, QObject* parent)
    : SpeechTranscriber(
          preferences,
          std::make_unique<ParakeetModelManager>(std::make_shared<ParakeetNativeRuntime>()),
          standardEngineFactory(clock),
          parent) {}

SpeechTranscriber::EngineFactory SpeechTranscriber::standardEngineFactory(Clock& clock) {
    return [&clock](TranscriptionEngineType type, std::shared_ptr<const ParakeetModels> models)
               -> std::unique_ptr<TranscriptionEngine> {
        if (type == TranscriptionEngineType::Parakeet && models) {
            return std::make_unique<ParakeetEngine>(std::move(models));
        }
        // The configured locale does not reach the built-in recogniser.
        return std::make_unique<SystemSpeechEngine>(clock, QLocale(QStringLiteral("en-US")));
    };
}

SpeechTranscriber::~SpeechTranscriber() {
    m_lifetime.cancel();
    stop();
}

void SpeechTranscriber::applyIdleRelease() {
    const auto minutes = std::chrono::minutes(m_preferences.parakeetIdleReleaseMinutes());
    m_parakeetManager->setIdleRelease(
        std::chrono::duration_cast<std::chrono::milliseconds>(minutes));
}

QCoro::Task<> SpeechTranscriber::loadModels() {
    const CancellationToken lifetime = m_lifetime.token();
    applyIdleRelease();
    co_await m_parakeetManager->load();
    if (!lifetime.isCancelled() && m_parakeetManager->isReady()) {
        qCInfo(lcSpeech, "Parakeet models ready");
    }
}

QCoro::Task<bool> SpeechTranscriber::start() {
    const TranscriptionEngineType preferred = preferredEngine();
    const bool parakeetChosen =
        preferred != TranscriptionEngineType::BuiltIn && m_parakeetManager->isReady();
    std::shared_ptr<TranscriptionEngine> engine;
    if (parakeetChosen) {
        // Counts the idle time from this dictation on (and picks up a changed setting).
        applyIdleRelease();
        setActiveEngineType(TranscriptionEngineType::Parakeet);
        if (auto models = m_parakeetManager->models()) {
            engine = m_engineFactory(TranscriptionEngineType::Parakeet, std::move(models));
        } else {
            qCWarning(
                lcSpeech,
                "Parakeet selected but models not loaded, falling back to the built-in recogniser");
            setActiveEngineType(TranscriptionEngineType::BuiltIn);
            engine = m_engineFactory(TranscriptionEngineType::BuiltIn, nullptr);
        }
    } else {
        setActiveEngineType(TranscriptionEngineType::BuiltIn);
        engine = m_engineFactory(TranscriptionEngineType::BuiltIn, nullptr);
    }
    const char* engineName = parakeetChosen ? "parakeet" : "built-in";
    if (!engine) {
        qCWarning(lcSpeech, "Failed to start engine %s: %s", engineName, "no engine");
        co_return false;
    }
    // A previous engine is replaced, not stopped: each dictation is finalised or stopped first.
    m_updateTask.cancel();
    setActiveEngine(engine);

    const CancellationToken lifetime = m_lifetime.token();
    auto started = co_await engine->start();
    if (lifetime.isCancelled()) {
        co_return false;
    }
    if (!started) {
        qCWarning(lcSpeech,
                  "Failed to start engine %s: %s",
                  engineName,
                  qPrintable(started.error().message));
        if (m_activeEngine == engine) {
            setActiveEngine(nullptr);
        }
        co_return false;
    }
    if (m_activeEngine != engine) {
        // Stopped while it started.
        engine->stop();
        co_return false;
    }
    TranscriptStream stream = std::move(started).value();
    m_updateTask.start([this, stream](CancellationToken token) -> QCoro::Task<> {
        while (auto update = co_await stream->next(token)) {
            if (token.isCancelled()) {
                break;
            }
            setTranscript(TranscriptState::fromUpdate(*update));
        }
    });
    co_return true;
}

void SpeechTranscriber::feedAudio(const PcmBuffer& buffer) {
    std::lock_guard lock(m_audioMutex);
    if (m_audioEngine) {
        m_audioEngine->feedAudio(buffer);
    }
}

QCoro::Task<QString> SpeechTranscriber::finalize() {
    m_updateTask.cancel();
    auto engine = m_activeEngine;
    QString text;
    if (engine) {
        const CancellationToken lifetime = m_lifetime.token();
        text = co_await engine->finalize();
        if (lifetime.isCancelled()) {
            co_return text;
        }
        if (m_activeEngine == engine) {
            setActiveEngine(nullptr);
        }
    }
    if (text.isEmpty()) {
        text = m_transcript.full();
    }
    if (m_parakeetManager) {
        m_parakeetManager->noteUse();
    }
    setTranscript({text, QString(), true});
    checkUpgradeNudge();
    co_return text;
}

void SpeechTranscriber::stop() {
    m_updateTask.cancel();
    if (auto engine = m_activeEngine) {
        engine->stop();
    }
    setActiveEngine(nullptr);
    if (m_parakeetManager) {
        m_parakeetManager->noteUse();
    }
}

void SpeechTranscriber::resetTranscript() {
    setTranscript({});
}

TranscriptionEngineType SpeechTranscriber::preferredEngine() const {
    return transcriptionEngineType::fromString(m_preferences.transcriptionEngine())
        .value_or(TranscriptionEngineType::Auto);
}

void SpeechTranscriber::setPreferredEngine(TranscriptionEngineType engine) {
    const auto before = preferredEngine();
    m_preferences.setTranscriptionEngine(transcriptionEngineType::toString(engine));
    if (before != engine) {
        Q_EMIT preferredEngineChanged();
    }
}

void SpeechTranscriber::switchToParakeet() {
    setPreferredEngine(TranscriptionEngineType::Parakeet);
    setShowEngineUpgradeNudge(false);
    m_preferences.setParakeetNudgeDismissed(true);
}

void SpeechTranscriber::dismissEngineNudge() {
    setShowEngineUpgradeNudge(false);
    m_preferences.setParakeetNudgeDismissed(true);
}

QString SpeechTranscriber::activeEngineTypeName() const {
    return transcriptionEngineType::toString(m_activeEngineType);
}

QString SpeechTranscriber::preferredEngineName() const {
    return transcriptionEngineType::toString(preferredEngine());
}

void SpeechTranscriber::setPreferredEngineName(const QString& name) {
    // The settings window offers the three values only; anything else means the default.
    setPreferredEngine(
        transcriptionEngineType::fromString(name).value_or(TranscriptionEngineType::Auto));
}

void SpeechTranscriber::setTranscript(TranscriptState transcript) {
    // Every assignment is announced: observers follow each update.
    m_transcript = std::move(transcript);
    Q_EMIT transcriptChanged();
}

void SpeechTranscriber::setActiveEngineType(TranscriptionEngineType type) {
    if (m_activeEngineType == type) {
        return;
    }
    m_activeEngineType = type;
    Q_EMIT activeEngineTypeChanged();
}

void SpeechTranscriber::setShowEngineUpgradeNudge(bool show) {
    if (m_showEngineUpgradeNudge == show) {
        return;
    }
    m_showEngineUpgradeNudge = show;
    Q_EMIT showEngineUpgradeNudgeChanged();
}

void SpeechTranscriber::setActiveEngine(std::shared_ptr<TranscriptionEngine> engine) {
    std::shared_ptr<TranscriptionEngine> previousAudio;
    {
        std::lock_guard lock(m_audioMutex);
        previousAudio = std::exchange(m_audioEngine, engine);
    }
    const bool changed = m_activeEngine != engine;
    m_activeEngine = std::move(engine);
    if (changed) {
        Q_EMIT activeEngineChanged();
    }
}

void SpeechTranscriber::checkUpgradeNudge() {
    // Raised only here; lowered only by the user's answer.
    if (m_activeEngineType == TranscriptionEngineType::BuiltIn && m_parakeetManager->isReady() &&
        preferredEngine() == TranscriptionEngineType::Auto &&
        !m_preferences.isParakeetNudgeDismissed()) {
        setShowEngineUpgradeNudge(true);
    }
}

} // namespace wispen
