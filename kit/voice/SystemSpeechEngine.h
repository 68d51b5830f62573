#pragma once

#include "async/Clock.h"
#include "voice/SpeechRecognizer.h"
#include "voice/TranscriptMerger.h"
#include "voice/TranscriptionEngine.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QObject>

#include <memory>

namespace wispen {

enum class SystemSpeechError { Unavailable = 1, NotAuthorized = 2 };

// The built-in offline recogniser as a TranscriptionEngine. The recogniser may abandon its
// running hypothesis and begin a new segment; the engine merges the segments itself.
class SystemSpeechEngine final : public QObject, public TranscriptionEngine {
    Q_OBJECT
public:
    // Recognition error codes. A cancelled request is benign and never ends the stream.
    static constexpr int kErrorCancelled = 216;

    // The PocketSphinx recogniser for `locale` (its model must be installed).
    SystemSpeechEngine(Clock& clock, const QLocale& locale, QObject* parent = nullptr);
    // A given recogniser (tests, other backends).
    SystemSpeechEngine(Clock& clock,
                       const QLocale& locale,
                       std::unique_ptr<SpeechRecognizer> recognizer,
                       QObject* parent = nullptr);
    ~SystemSpeechEngine() override;
    Q_DISABLE_COPY_MOVE(SystemSpeechEngine)

    const QLocale& locale() const { return m_locale; }

    QCoro::Task<Result<TranscriptStream>> start() override;
    void feedAudio(const PcmBuffer& buffer) override;
    QCoro::Task<QString> finalize() override;
    void stop() override;
    double pendingAudioSeconds() const override;

    const QString& confirmedText() const { return m_merger.confirmedText(); }
    const QString& currentSegmentText() const { return m_merger.currentSegmentText(); }

    static Error unavailableError(const QString& detail);

    // How long finalize() waits at most for late results after the audio has ended; it returns as
    // soon as the recogniser reports that it has delivered everything.
    static constexpr Clock::Duration kFinalResultWait{300};
    // How much longer it waits for a recogniser still working through buffered audio.
    static constexpr Clock::Duration kBacklogWait{10000};

private:
    void handleResult(const QString& text, bool isFinal);
    void handleError(int code, const QString& message);
    void cleanUp();

    Clock& m_clock;
    QLocale m_locale;
    // Lives as long as the engine, so feedAudio on the capture thread never sees it go away; it
    // drops buffers itself outside a run.
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    TranscriptStream m_continuation;
    TranscriptMerger m_merger;
    bool m_drained = false;
    QElapsedTimer m_sinceEndOfAudio;
    std::shared_ptr<CancellationSource> m_drainWait;
    CancellationSource m_lifetime;
};

} // namespace wispen
