#include "voice/SystemSpeechEngine.h"

#include "voice/Logging.h"
#include "voice/pocketsphinx/PocketSphinxRecognizer.h"

#include <QElapsedTimer>
#include <QPointer>

namespace wispen {

SystemSpeechEngine::SystemSpeechEngine(Clock& clock, const QLocale& locale, QObject* parent)
    : SystemSpeechEngine(
          clock,
          locale,
          std::make_unique<PocketSphinxRecognizer>(PocketSphinxRecognizer::modelForLocale(locale)),
          parent) {}

SystemSpeechEngine::SystemSpeechEngine(Clock& clock,
                                       const QLocale& locale,
                                       std::unique_ptr<SpeechRecognizer> recognizer,
                                       QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_locale(locale)
    , m_recognizer(std::move(recognizer))
    , m_merger(m_recognizer && m_recognizer->endsEverySegmentWithFinal()
                   ? TranscriptMerger::Segments::EndWithFinal
                   : TranscriptMerger::Segments::MayRestart) {}

SystemSpeechEngine::~SystemSpeechEngine() {
    m_lifetime.cancel();
    if (m_recognizer) {
        m_recognizer->cancel();
    }
    if (m_continuation) {
        m_continuation->finish();
    }
}

Error SystemSpeechEngine::unavailableError(const QString& detail) {
    QString message = QStringLiteral("Speech recognition is not available");
    if (!detail.isEmpty()) {
        message += QStringLiteral(": ") + detail;
    }
    return Error{message, int(SystemSpeechError::Unavailable)};
}

QCoro::Task<Result<TranscriptStream>> SystemSpeechEngine::start() {
    if (!m_recognizer) {
        co_return unavailableError(QString());
    }
    m_merger.reset();
    m_drained = false;
    m_continuation = std::make_shared<AsyncQueue<TranscriptUpdate>>();

    QPointer<SystemSpeechEngine> self(this);
    SpeechRecognizer::Handlers handlers;
    handlers.result = [self](const QString& text, bool isFinal) {
        if (self) {
            self->handleResult(text, isFinal);
        }
    };
    handlers.error = [self](int code, const QString& message) {
        if (self) {
            self->handleError(code, message);
        }
    };
    handlers.drained = [self] {
        if (!self) {
            return;
        }
        self->m_drained = true;
        if (self->m_sinceEndOfAudio.isValid()) {
            qCDebug(lcSystemSpeech,
                    "Last result %lld ms after the end of audio",
                    self->m_sinceEndOfAudio.elapsed());
        }
        if (self->m_drainWait) {
            self->m_drainWait->cancel();
        }
    };
    auto started = m_recognizer->start(std::move(handlers));
    if (!started) {
        m_continuation.reset();
        co_return unavailableError(started.error().message);
    }
    // A local copy: QCoro 0.8 moves from any lvalue co_returned as another type
    // (TaskPromise::return_value(U&&) does std::move), which would empty the member.
    TranscriptStream stream = m_continuation;
    co_return stream;
}

void SystemSpeechEngine::feedAudio(const PcmBuffer& buffer) {
    if (m_recognizer) {
        m_recognizer->append(buffer);
    }
}

double SystemSpeechEngine::pendingAudioSeconds() const {
    return m_recognizer ? m_recognizer->pendingSeconds() : 0.0;
}

void SystemSpeechEngine::handleResult(const QString& text, bool isFinal) {
    qCDebug(lcSystemSpeech, "Hypothesis (final %d): %s", int(isFinal), qPrintable(text));
    const TranscriptUpdate update = m_merger.apply(text, isFinal);
    if (m_continuation) {
        m_continuation->push(update);
    }
}

void SystemSpeechEngine::handleError(int code, const QString& message) {
    if (code == kErrorCancelled) {
        return;
    }
    qCWarning(lcSystemSpeech, "Recognition error: %s", qPrintable(message));
    if (m_continuation) {
        m_continuation->finish();
    }
}

QCoro::Task<QString> SystemSpeechEngine::finalize() {
    const CancellationToken alive = m_lifetime.token();
    m_sinceEndOfAudio.start();
    if (m_recognizer) {
        m_recognizer->endAudio();
    }
    if (m_continuation) {
        m_continuation->finish();
    }

    // The recogniser says when it has recognised every buffer and delivered its last result: the
    // wait ends then. A recogniser that has not by kFinalResultWait is still working through
    // buffered audio and gets up to kBacklogWait more: its last words would be lost otherwise.
    if (m_recognizer && !m_drained) {
        auto wait = std::make_shared<CancellationSource>();
        m_drainWait = wait;
        auto onGone = alive.onCancel([wait] { wait->cancel(); });
        co_await m_clock.sleep(kFinalResultWait, wait->token());
        if (alive.isCancelled()) {
            co_return QString();
        }
        if (!m_drained) {
            co_await m_clock.sleep(kBacklogWait, wait->token());
            if (alive.isCancelled()) {
                co_return QString();
            }
        }
        m_drainWait.reset();
    }

    const QString result = m_merger.result();
    cleanUp();
    co_return result;
}

void SystemSpeechEngine::stop() {
    if (m_recognizer) {
        m_recognizer->cancel();
    }
    if (m_continuation) {
        m_continuation->finish();
    }
    cleanUp();
}

void SystemSpeechEngine::cleanUp() {
    if (m_recognizer) {
        m_recognizer->cancel();
    }
    m_continuation.reset();
    m_merger.clearSegment();
}

} // namespace wispen
