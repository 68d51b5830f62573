#include "voice/ParakeetModelManager.h"

#include "voice/Logging.h"
#include "voice/ParakeetStreamingSession.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <filesystem>

namespace wispen {

namespace {

constexpr qint64 kSpaceMargin = 64ll * 1024 * 1024;
// Audio fed to the first stream: enough for one full pass of the encoder.
constexpr int kWarmupSampleRate = 16000;
constexpr int kWarmupSamples = kWarmupSampleRate * 2;

Error cancelledError() {
    return Error{QStringLiteral("Cancelled."), ParakeetRuntime::Cancelled};
}

// Removes `partial` and whatever a converter left beside it under names that begin with it (its
// own temporary files, from a run that ended without cleaning up).
void removePartialOutput(const QString& partial) {
    const QFileInfo info(partial);
    QDir folder = info.absoluteDir();
    for (const QString& name :
         folder.entryList({info.fileName() + QLatin1Char('*')}, QDir::Files | QDir::System)) {
        folder.remove(name);
    }
}

// Reports a worker's fraction done to the manager on the main thread, at most once per 0.1 %.
ParakeetRuntime::Progress progressReporter(QPointer<ParakeetModelManager> manager,
                                           std::shared_ptr<std::atomic_bool> stop,
                                           std::function<void(ParakeetModelManager*, qint64)> set) {
    auto last = std::make_shared<std::atomic<qint64>>(-1);
    return [manager, stop, set, last](double fraction) {
        const qint64 perMille = std::clamp<qint64>(static_cast<qint64>(fraction * 1000), 0, 1000);
        if (last->exchange(perMille) != perMille) {
            if (auto* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    app,
                    [manager, set, perMille] {
                        if (manager) {
                            set(manager, perMille);
                        }
                    },
                    Qt::QueuedConnection);
            }
        }
        return !stop->load();
    };
}

} // namespace

ParakeetModelManager::ParakeetModelManager(std::shared_ptr<const ParakeetRuntime> runtime,
                                           parakeetfiles::Location location,
                                           QObject* parent)
    : QObject(parent)
    , m_runtime(std::move(runtime))
    , m_location(std::move(location)) {
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { releaseIdleModels(); });
    connect(&m_downloader,
            &ModelDownloader::progressed,
            this,
            [this](qint64 received, qint64 total) { setProgress(received, total); });
    connect(&m_downloader, &ModelDownloader::verifying, this, [this] {
        setStage(Stage::Verifying, -1);
    });
}

ParakeetModelManager::~ParakeetModelManager() {
    m_lifetime.cancel();
}

QCoro::Task<> ParakeetModelManager::load() {
    if (m_state.kind == State::Kind::Downloading || m_state.kind == State::Kind::Ready) {
        co_return;
    }
    const CancellationToken token = m_lifetime.token();
    setState(State::downloading());
    qCInfo(lcParakeet, "Downloading/loading Parakeet TDT models...");

    std::optional<Error> error = co_await acquire(token);
    if (token.isCancelled()) {
        co_return;
    }
    if (!error) {
        qCInfo(lcParakeet, "Models loaded");
        error = co_await prewarm(m_models, token);
        if (token.isCancelled()) {
            co_return;
        }
        if (!error) {
            qCInfo(lcParakeet, "ASR engine pre-warmed");
        }
    }
    setStage(Stage::Idle, -1);
    if (error) {
        qCWarning(lcParakeet, "Failed to load models: %s", qPrintable(error->message));
        setState(State::failed(error->message));
    } else {
        setState(State::ready());
        noteUse();
    }
}

void ParakeetModelManager::setIdleRelease(std::chrono::milliseconds after) {
    m_idleRelease = std::max(after, std::chrono::milliseconds(0));
    noteUse();
}

void ParakeetModelManager::noteUse() {
    if (m_idleRelease.count() == 0 || !m_models) {
        m_idleTimer.stop();
        return;
    }
    m_idleTimer.start(m_idleRelease);
}

void ParakeetModelManager::releaseIdleModels() {
    if (m_models) {
        m_models->release();
    }
}

QCoro::Task<std::optional<Error>> ParakeetModelManager::acquire(CancellationToken token) {
    if (!m_runtime) {
        co_return Error{QStringLiteral("This build has no Parakeet engine.")};
    }
    const QString archive = m_location.archivePath();
    const QString model = m_location.modelPath();
    auto runtime = m_runtime;
    auto stop = std::make_shared<std::atomic_bool>(false);
    auto stopOnCancel = token.onCancel([stop] { stop->store(true); });
    QPointer<ParakeetModelManager> self(this);

    const auto convert = [&]() -> QCoro::Task<std::optional<Error>> {
        if (!QFileInfo::exists(archive)) {
            setStage(Stage::Downloading, -1);
            ModelDownloader::Options options;
            // The converted file is about as large as the archive.
            options.assumedBytes = parakeetfiles::kArchiveBytes;
            options.reserveBytes = parakeetfiles::kArchiveBytes;
            options.expectedSha256 = m_location.sha256;
            options.expectedBytes = m_location.bytes;
            auto failed = co_await m_downloader.download(m_location.url, archive, options, token);
            if (failed || token.isCancelled()) {
                co_return failed ? failed : cancelledError();
            }
        }
        const qint64 needed = QFileInfo(archive).size() + kSpaceMargin;
        const qint64 available = QStorageInfo(m_location.directory).bytesAvailable();
        if (available >= 0 && available < needed) {
            co_return Error{QStringLiteral("Not enough disk space to convert the Parakeet model: "
                                           "%1 MB needed, %2 MB free in %3.")
                                .arg(needed / 1'000'000)
                                .arg(available / 1'000'000)
                                .arg(m_location.directory)};
        }
        setStage(Stage::Converting, 1000);
        const QString partial = model + QStringLiteral(".converting");
        auto progress = progressReporter(self, stop, [](ParakeetModelManager* m, qint64 done) {
            if (m->m_stage == Stage::Converting) {
                m->setProgress(done, 1000);
            }
        });
        // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
        const auto job = [runtime, archive, model, partial, progress] {
            // Whatever an earlier run left half-written (a crash while converting) goes first.
            removePartialOutput(partial);
            std::optional<Error> error;
            try {
                error = runtime->convert(archive, partial, progress);
            } catch (const std::exception& e) {
                error = Error{QStringLiteral("Converting the model failed: %1")
                                  .arg(QString::fromLocal8Bit(e.what())),
                              ParakeetRuntime::Failed};
            } catch (...) {
                error =
                    Error{QStringLiteral("Converting the model failed."), ParakeetRuntime::Failed};
            }
            if (!error) {
                // Only a finished conversion ever carries the model's name.
                std::error_code ec;
                std::filesystem::rename(partial.toStdString(), model.toStdString(), ec);
                if (ec) {
                    error =
                        Error{QStringLiteral("Could not move the converted model into place: %1")
                                  .arg(QString::fromStdString(ec.message()))};
                }
            }
            if (error) {
                removePartialOutput(partial);
            }
            if (error && error->code == ParakeetRuntime::Damaged) {
                // Kept, it would fail every later attempt the same way.
                QFile::remove(archive);
                error->message += QStringLiteral(
                    " The downloaded model was damaged and has been deleted; it is downloaded "
                    "again at the next attempt.");
            }
            return error;
        };
        QFuture<std::optional<Error>> converting = QtConcurrent::run(job);
        auto failed = co_await qCoro(converting).waitForFinished();
        if (token.isCancelled()) {
            co_return cancelledError();
        }
        co_return failed;
    };

    const auto loadModel = [&]() -> QCoro::Task<Result<std::shared_ptr<const ParakeetModels>>> {
        setStage(Stage::Loading, 1000);
        auto progress = progressReporter(self, stop, [](ParakeetModelManager* m, qint64 done) {
            if (m->m_stage == Stage::Loading) {
                m->setProgress(done, 1000);
            }
        });
        const auto job =
            [runtime, model, progress]() -> Result<std::shared_ptr<const ParakeetModels>> {
            try {
                return runtime->load(model, progress);
            } catch (const std::exception& e) {
                return Error{QStringLiteral("Loading the model failed: %1")
                                 .arg(QString::fromLocal8Bit(e.what())),
                             ParakeetRuntime::Failed};
            } catch (...) {
                return Error{QStringLiteral("Loading the model failed."), ParakeetRuntime::Failed};
            }
        };
        QFuture<Result<std::shared_ptr<const ParakeetModels>>> loading = QtConcurrent::run(job);
        co_return co_await qCoro(loading).waitForFinished();
    };

    bool converted = false;
    if (!QFileInfo::exists(model)) {
        if (auto failed = co_await convert()) {
            co_return failed;
        }
        converted = true;
    }
    auto loaded = co_await loadModel();
    if (token.isCancelled()) {
        co_return cancelledError();
    }
    if (!loaded && loaded.error().code == ParakeetRuntime::Outdated && !converted) {
        // Written by an older engine: make it again from the archive.
        qCInfo(lcParakeet, "Converting the model again: %s", qPrintable(loaded.error().message));
        QFile::remove(model);
        if (auto failed = co_await convert()) {
            co_return failed;
        }
        loaded = co_await loadModel();
        if (token.isCancelled()) {
            co_return cancelledError();
        }
    }
    if (!loaded) {
        co_return loaded.error();
    }
    m_models = loaded.value();
    co_return std::nullopt;
}

QCoro::Task<std::optional<Error>>
ParakeetModelManager::prewarm(std::shared_ptr<const ParakeetModels> models,
                              CancellationToken token) {
    setStage(Stage::Warming, -1);
    ParakeetStreamingSession session(std::move(models));
    auto failed = co_await session.start();
    if (token.isCancelled()) {
        co_return cancelledError();
    }
    if (!failed) {
        // One pass over silence maps the weights and sizes the buffers before the first dictation.
        session.streamAudio(
            PcmBuffer(std::vector<float>(kWarmupSamples, 0.0f), kWarmupSampleRate, 1));
        auto finished = co_await session.finish();
        if (token.isCancelled()) {
            co_return cancelledError();
        }
        if (!finished) {
            failed = finished.error();
        }
    }
    session.cancel();
    co_return failed;
}

void ParakeetModelManager::setState(State state) {
    if (m_state == state) {
        return;
    }
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void ParakeetModelManager::setStage(Stage stage, qint64 total) {
    if (m_stage == stage) {
        return;
    }
    // A new stage starts its progress from zero before anyone hears of it.
    const bool progressMoved = m_received != 0 || m_total != total;
    m_received = 0;
    m_total = total;
    m_stage = stage;
    Q_EMIT stageChanged();
    if (progressMoved) {
        Q_EMIT progressChanged();
    }
}

void ParakeetModelManager::setProgress(qint64 received, qint64 total) {
    if (m_received == received && m_total == total) {
        return;
    }
    m_received = received;
    m_total = total;
    Q_EMIT progressChanged();
}

} // namespace wispen
