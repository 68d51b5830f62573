#include "voice/ParakeetStreamingSession.h"

#include "async/Completion.h"

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace wispen {

namespace {

qint64 microseconds(const PcmBuffer& buffer) {
    return static_cast<qint64>(buffer.durationSeconds() * 1e6);
}

Error cancelledError() {
    return Error{QStringLiteral("Recognition was cancelled."), ParakeetRuntime::Cancelled};
}

// Runs `fn` on the main thread (through the application object, which outlives every session).
template <typename Fn>
void onMainThread(Fn fn) {
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
}

} // namespace

struct ParakeetStreamingSession::Shared : std::enable_shared_from_this<Shared> {
    // Main-thread side.
    AsyncQueue<ParakeetSessionUpdate> updates;
    QString confirmed;
    QString unconfirmed;
    bool started = false;

    // Worker side, guarded by `mutex`.
    struct Audio {
        PcmBuffer buffer;
    };
    struct Open {
        std::shared_ptr<Completion<std::optional<Error>>> done;
    };
    struct Finish {
        std::shared_ptr<Completion<Result<QString>>> done;
    };
    using Job = std::variant<Open, Audio, Finish>;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool cancelled = false;
    std::atomic<qint64> pendingMicroseconds = 0;

    std::shared_ptr<const ParakeetModels> models;
    // Written by the worker, read by cancel() under `mutex`.
    ParakeetRecognizer* recognizer = nullptr;

    enum class Place { Last, First };

    void post(Job job, Place place = Place::Last) {
        {
            std::lock_guard lock(mutex);
            if (!cancelled) {
                if (place == Place::First) {
                    jobs.push_front(std::move(job));
                } else {
                    jobs.push_back(std::move(job));
                }
                wake.notify_one();
                return;
            }
        }
        failJob(job);
    }

    static void failJob(Job& job) {
        if (auto* open = std::get_if<Open>(&job)) {
            onMainThread([done = open->done] { done->resolve(cancelledError()); });
        } else if (auto* finish = std::get_if<Finish>(&job)) {
            onMainThread([done = finish->done] { done->resolve(cancelledError()); });
        }
    }

    // Main thread: turns a changed hypothesis into updates.
    void apply(const ParakeetHypothesis& hypothesis) {
        if (updates.isFinished()) {
            return;
        }
        const bool confirmedChanged = hypothesis.confirmed != confirmed;
        if (confirmedChanged) {
            QString added = hypothesis.confirmed;
            if (added.startsWith(confirmed)) {
                added = added.mid(confirmed.size()).trimmed();
            }
            confirmed = hypothesis.confirmed;
            updates.push({added, true, confirmed});
        }
        if ((confirmedChanged && !hypothesis.unconfirmed.isEmpty()) ||
            (!confirmedChanged && hypothesis.unconfirmed != unconfirmed)) {
            updates.push({hypothesis.unconfirmed, false, confirmed});
        }
        unconfirmed = hypothesis.unconfirmed;
    }

    void run() {
        std::unique_ptr<ParakeetRecognizer> owned;
        std::weak_ptr<Shared> weak = weak_from_this();
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return cancelled || !jobs.empty(); });
                if (cancelled) {
                    auto left = std::move(jobs);
                    jobs.clear();
                    recognizer = nullptr;
                    lock.unlock();
                    for (auto& pending : left) {
                        failJob(pending);
                    }
                    break;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (auto* open = std::get_if<Open>(&job)) {
                auto created = models->createRecognizer();
                std::optional<Error> error;
                if (created) {
                    owned = std::move(created).value();
                    std::lock_guard lock(mutex);
                    recognizer = owned.get();
                    if (cancelled) {
                        owned->cancel();
                    }
                } else {
                    error = created.error();
                }
                onMainThread([done = open->done, error] { done->resolve(error); });
            } else if (auto* audio = std::get_if<Audio>(&job)) {
                const PcmBuffer& buffer = audio->buffer;
                if (owned && !buffer.isEmpty()) {
                    // A failing chunk is not fatal to the stream: finish() reports what is known.
                    owned->feed(buffer.samples().data(),
                                static_cast<std::size_t>(buffer.frames()),
                                buffer.sampleRate(),
                                buffer.channels(),
                                [weak](const ParakeetHypothesis& hypothesis) {
                                    onMainThread([weak, hypothesis] {
                                        if (auto self = weak.lock()) {
                                            self->apply(hypothesis);
                                        }
                                    });
                                });
                }
                pendingMicroseconds -= microseconds(buffer);
            } else if (auto* finish = std::get_if<Finish>(&job)) {
                Result<QString> text =
                    owned ? owned->finish()
                          : Result<QString>(Error{QStringLiteral("The session was not started.")});
                onMainThread([done = finish->done, text] { done->resolve(text); });
            }
        }
        // `owned` (and the model it reads) go away here, on the worker.
    }
};

ParakeetStreamingSession::ParakeetStreamingSession(std::shared_ptr<const ParakeetModels> models)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->models = std::move(models);
}

ParakeetStreamingSession::~ParakeetStreamingSession() {
    cancel();
}

QCoro::Task<std::optional<Error>> ParakeetStreamingSession::start() {
    auto shared = m_shared;
    if (shared->started) {
        co_return Error{QStringLiteral("The session was already started.")};
    }
    if (!shared->models) {
        co_return Error{QStringLiteral("No Parakeet model is loaded.")};
    }
    shared->started = true;
    auto done = Completion<std::optional<Error>>::create();
    // Ahead of any audio streamed in before the start, and queued before the worker runs: the
    // recogniser must exist to take that audio.
    shared->post(Shared::Open{done}, Shared::Place::First);
    std::thread([shared] { shared->run(); }).detach();
    co_return co_await done->wait();
}

AsyncQueue<ParakeetSessionUpdate>& ParakeetStreamingSession::updates() {
    return m_shared->updates;
}

QString ParakeetStreamingSession::confirmedTranscript() const {
    return m_shared->confirmed;
}

void ParakeetStreamingSession::streamAudio(const PcmBuffer& buffer) {
    m_shared->pendingMicroseconds += microseconds(buffer);
    m_shared->post(Shared::Audio{buffer});
}

double ParakeetStreamingSession::pendingAudioSeconds() const {
    return std::max<qint64>(m_shared->pendingMicroseconds.load(), 0) / 1e6;
}

QCoro::Task<Result<QString>> ParakeetStreamingSession::finish() {
    auto shared = m_shared;
    if (!shared->started) {
        co_return Error{QStringLiteral("The session was not started.")};
    }
    {
        // Queued audio is then only stored and a running chunk stops: the final window covers
        // all of it, so the text comes without waiting for chunks it would recompute.
        std::lock_guard lock(shared->mutex);
        if (shared->recognizer) {
            shared->recognizer->prepareFinish();
        }
    }
    auto done = Completion<Result<QString>>::create();
    shared->post(Shared::Finish{done});
    auto text = co_await done->wait();
    shared->updates.finish();
    co_return text;
}

void ParakeetStreamingSession::cancel() {
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->cancelled) {
            return;
        }
        m_shared->cancelled = true;
        if (m_shared->recognizer) {
            m_shared->recognizer->cancel();
        }
        m_shared->wake.notify_one();
    }
    if (!m_shared->started) {
        // No worker will drain the queue.
        std::lock_guard lock(m_shared->mutex);
        for (auto& job : m_shared->jobs) {
            Shared::failJob(job);
        }
        m_shared->jobs.clear();
    }
    m_shared->updates.finish();
}

} // namespace wispen
