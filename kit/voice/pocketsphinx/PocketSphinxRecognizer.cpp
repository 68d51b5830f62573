#include "voice/pocketsphinx/PocketSphinxRecognizer.h"

#include "voice/Logging.h"
#include "voice/MonoResampler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pocketsphinx.h>
#include <thread>

extern "C" {
// sphinxbase/err.h; declared here because its header is not on the pocketsphinx include path.
FILE* err_set_logfp(FILE* stream);
}

namespace wispen {

namespace {

constexpr auto kModelRoot = "/usr/share/pocketsphinx/model";

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
struct ConfigDeleter {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

} // namespace

QString PocketSphinxModel::missing() const {
    QStringList gone;
    if (!QFileInfo(acousticModel + QStringLiteral("/mdef")).isFile()) {
        gone << acousticModel;
    }
    if (!QFileInfo(languageModel).isFile()) {
        gone << languageModel;
    }
    if (!QFileInfo(dictionary).isFile()) {
        gone << dictionary;
    }
    return gone.join(QStringLiteral(", "));
}

PocketSphinxModel PocketSphinxRecognizer::modelForLocale(const QLocale& locale) {
    // "en-US" → /usr/share/pocketsphinx/model/en-us/{en-us, en-us.lm.bin, cmudict-en-us.dict}
    const QString name = locale.name().replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
    const QString dir = QString::fromLatin1(kModelRoot) + QLatin1Char('/') + name;
    return {dir + QLatin1Char('/') + name,
            dir + QLatin1Char('/') + name + QStringLiteral(".lm.bin"),
            dir + QStringLiteral("/cmudict-") + name + QStringLiteral(".dict")};
}

struct PocketSphinxRecognizer::Shared {
    PocketSphinxModel model;
    QObject* context = nullptr; // the recogniser's, valid while `cancelled` is false

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PcmBuffer> queue;
    bool accepting = false;
    bool ended = false;
    bool cancelled = false;
    std::atomic<double> pendingSeconds = 0.0;
    std::atomic<double> loadSeconds = 0.0;

    // Queues `call` to the main thread, unless the recogniser was cancelled meanwhile.
    void post(PocketSphinxRecognizer* self, std::function<void(const Handlers&)> call) {
        std::lock_guard lock(mutex);
        if (cancelled) {
            return;
        }
        QMetaObject::invokeMethod(
            context,
            [self, call = std::move(call)] {
                if (self->m_active) {
                    call(self->m_handlers);
                }
            },
            Qt::QueuedConnection);
    }
};

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model)
    : m_model(std::move(model)) {}

PocketSphinxRecognizer::~PocketSphinxRecognizer() {
    cancel();
}

Result<bool> PocketSphinxRecognizer::start(Handlers handlers) {
    if (const QString missing = m_model.missing(); !missing.isEmpty()) {
        return Error{QStringLiteral("speech model not installed (missing %1)").arg(missing),
                     kErrorModelLoad};
    }
    if (m_shared) {
        return Error{QStringLiteral("recogniser already used"), kErrorDecoder};
    }
    m_handlers = std::move(handlers);
    m_context = std::make_unique<QObject>();
    m_active = true;
    m_shared = std::make_shared<Shared>();
    m_shared->model = m_model;
    m_shared->context = m_context.get();
    m_shared->accepting = true;
    // The model loads on the worker while the first buffers queue up, so no audio is lost and
    // start returns at once.
    std::thread(&PocketSphinxRecognizer::run, m_shared, this).detach();
    return true;
}

void PocketSphinxRecognizer::append(const PcmBuffer& buffer) {
    if (buffer.isEmpty() || !m_shared) {
        return;
    }
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->accepting) {
            return;
        }
        m_shared->queue.push_back(buffer);
        m_shared->pendingSeconds = m_shared->pendingSeconds + buffer.durationSeconds();
    }
    m_shared->wake.notify_one();
}

void PocketSphinxRecognizer::endAudio() {
    if (!m_shared) {
        return;
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->accepting = false;
        m_shared->ended = true;
    }
    m_shared->wake.notify_one();
}

void PocketSphinxRecognizer::cancel() {
    m_active = false;
    if (m_shared) {
        {
            // Once this holds, the worker posts nothing more: the context can go.
            std::lock_guard lock(m_shared->mutex);
            m_shared->accepting = false;
            m_shared->cancelled = true;
            m_shared->queue.clear();
            m_shared->pendingSeconds = 0.0;
        }
        m_shared->wake.notify_one();
    }
    m_context.reset();
}

double PocketSphinxRecognizer::pendingSeconds() const {
    return m_shared ? m_shared->pendingSeconds.load() : 0.0;
}

double PocketSphinxRecognizer::modelLoadSeconds() const {
    return m_shared ? m_shared->loadSeconds.load() : 0.0;
}

void PocketSphinxRecognizer::run(std::shared_ptr<Shared> shared, PocketSphinxRecognizer* self) {
    const auto post = [&shared, self](std::function<void(const Handlers&)> call) {
        shared->post(self, std::move(call));
    };
    const auto postError = [&post](int code, const QString& message) {
        post([code, message](const Handlers& h) {
            if (h.error) {
                h.error(code, message);
            }
        });
        post([](const Handlers& h) {
            if (h.drained) {
                h.drained();
            }
        });
    };
    const auto postResult = [&post](const QString& text, bool isFinal) {
        post([text, isFinal](const Handlers& h) {
            if (h.result) {
                h.result(text, isFinal);
            }
        });
    };

    silenceLibraryLog();
    QElapsedTimer loadTimer;
    loadTimer.start();
    const QByteArray hmm = QFile::encodeName(shared->model.acousticModel);
    const QByteArray lm = QFile::encodeName(shared->model.languageModel);
    const QByteArray dict = QFile::encodeName(shared->model.dictionary);
    std::unique_ptr<cmd_ln_t, ConfigDeleter> config(cmd_ln_init(nullptr,
                                                                ps_args(),
                                                                TRUE,
                                                                "-hmm",
                                                                hmm.constData(),
                                                                "-lm",
                                                                lm.constData(),
                                                                "-dict",
                                                                dict.constData(),
                                                                nullptr));
    std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder(config ? ps_init(config.get()) : nullptr);
    if (!decoder) {
        postError(
            kErrorModelLoad,
            QStringLiteral("cannot load the speech model %1").arg(shared->model.acousticModel));
        return;
    }
    shared->loadSeconds = double(loadTimer.nsecsElapsed()) / 1e9;
    qCDebug(lcSystemSpeech, "Model loaded in %.3f s", shared->loadSeconds.load());

    MonoResampler resampler(kSampleRate);
    std::vector<float> mono;
    std::vector<int16> pcm;
    bool inUtterance = false;
    QString lastPartial;

    if (ps_start_utt(decoder.get()) < 0) {
        postError(kErrorDecoder, QStringLiteral("the decoder cannot start"));
        return;
    }

    const auto endSegment = [&] {
        ps_end_utt(decoder.get());
        const char* hyp = ps_get_hyp(decoder.get(), nullptr);
        postResult(QString::fromUtf8(hyp ? hyp : ""), true);
        inUtterance = false;
        lastPartial.clear();
    };

    const auto decode = [&] {
        pcm.resize(mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) {
            const float scaled = std::clamp(mono[i], -1.0f, 1.0f) * 32767.0f;
            pcm[i] = int16(std::lround(scaled));
        }
        mono.clear();
        if (!pcm.empty() &&
            ps_process_raw(decoder.get(), pcm.data(), pcm.size(), FALSE, FALSE) < 0) {
            return false;
        }
        const bool inSpeech = ps_get_in_speech(decoder.get()) != 0;
        if (inSpeech) {
            inUtterance = true;
        }
        if (inUtterance) {
            const char* hyp = ps_get_hyp(decoder.get(), nullptr);
            const QString text = QString::fromUtf8(hyp ? hyp : "");
            if (!text.isEmpty() && text != lastPartial) {
                lastPartial = text;
                postResult(text, false);
            }
        }
        if (inUtterance && !inSpeech) {
            endSegment();
            if (ps_start_utt(decoder.get()) < 0) {
                return false;
            }
        }
        return true;
    };

    while (true) {
        PcmBuffer buffer;
        bool finishing = false;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(
                lock, [&] { return shared->cancelled || shared->ended || !shared->queue.empty(); });
            if (shared->cancelled) {
                return;
            }
            if (!shared->queue.empty()) {
                buffer = std::move(shared->queue.front());
                shared->queue.pop_front();
            } else {
                finishing = true;
            }
        }
        if (finishing) {
            resampler.flush(mono);
            if (!decode()) {
                postError(kErrorDecoder, QStringLiteral("decoding failed"));
                return;
            }
            if (inUtterance) {
                endSegment();
            } else {
                ps_end_utt(decoder.get());
            }
            post([](const Handlers& h) {
                if (h.drained) {
                    h.drained();
                }
            });
            return;
        }
        resampler.process(buffer, mono);
        const bool decoded = decode();
        {
            std::lock_guard lock(shared->mutex);
            // Sums of doubles do not come back to zero exactly.
            shared->pendingSeconds =
                shared->queue.empty()
                    ? 0.0
                    : std::max(0.0, shared->pendingSeconds - buffer.durationSeconds());
        }
        if (!decoded) {
            postError(kErrorDecoder, QStringLiteral("decoding failed"));
            return;
        }
    }
}

} // namespace wispen
