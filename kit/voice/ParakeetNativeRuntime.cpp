#include "voice/ParakeetNativeRuntime.h"

#include "voice/Logging.h"

#include <QElapsedTimer>
#include <QFile>

#include <mutex>
#include <parakeet/parakeet.h>

namespace wispen {

namespace {

void logFromLibrary(parakeet::LogLevel level, const std::string& message) {
    switch (level) {
    // The library's info lines are chunk timings and file details: debug output here.
    case parakeet::LogLevel::Debug:
    case parakeet::LogLevel::Info:
        qCDebug(lcParakeet, "%s", message.c_str());
        break;
    case parakeet::LogLevel::Warning:
    case parakeet::LogLevel::Error:
        qCWarning(lcParakeet, "%s", message.c_str());
        break;
    }
}

int codeOf(const parakeet::Status& status) {
    switch (status.code) {
    case parakeet::ErrorCode::Cancelled:
        return ParakeetRuntime::Cancelled;
    case parakeet::ErrorCode::Version:
    case parakeet::ErrorCode::Format:
    case parakeet::ErrorCode::Mismatch:
        return ParakeetRuntime::Outdated;
    default:
        return ParakeetRuntime::Failed;
    }
}

Error toError(const parakeet::Status& status) {
    return Error{QString::fromStdString(status.message), codeOf(status)};
}

std::string toPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::function<bool(float)> toLibraryProgress(const ParakeetRuntime::Progress& progress) {
    if (!progress) {
        return {};
    }
    return [progress](float fraction) { return progress(fraction); };
}

class NativeRecognizer final : public ParakeetRecognizer {
public:
    // The session refers to `model`, which this recogniser keeps alive.
    NativeRecognizer(std::shared_ptr<const parakeet::Model> model,
                     std::unique_ptr<parakeet::Session> session)
        : m_model(std::move(model))
        , m_session(std::move(session)) {}

    std::optional<Error>
    feed(const float* samples,
         std::size_t frames,
         int sampleRate,
         int channels,
         const std::function<void(const ParakeetHypothesis&)>& onChange) override {
        const auto status = m_session->feed(
            samples, frames, sampleRate, channels, [&onChange](const parakeet::Update& update) {
                if (onChange) {
                    onChange({QString::fromStdString(update.confirmed),
                              QString::fromStdString(update.unconfirmed)});
                }
            });
        if (!status.ok()) {
            return toError(status);
        }
        return std::nullopt;
    }

    Result<QString> finish() override {
        std::string text;
        const auto status = m_session->finish(&text);
        if (!status.ok()) {
            return toError(status);
        }
        return QString::fromStdString(text);
    }

    void cancel() override { m_session->cancel(); }
    void prepareFinish() override { m_session->prepareFinish(); }

private:
    std::shared_ptr<const parakeet::Model> m_model; // declared first: outlives the session
    std::unique_ptr<parakeet::Session> m_session;
};

class NativeModels final : public ParakeetModels {
public:
    NativeModels(std::unique_ptr<parakeet::Model> model, std::string path, int threads)
        : m_path(std::move(path))
        , m_threads(threads)
        , m_model(std::move(model)) {}

    Result<std::unique_ptr<ParakeetRecognizer>> createRecognizer() const override {
        std::shared_ptr<const parakeet::Model> model;
        {
            std::lock_guard lock(m_mutex);
            if (!m_model) {
                // Released while idle: the file is read again (mostly from the page cache)
                // on the calling worker, while the stream's audio waits in its queue.
                QElapsedTimer timer;
                timer.start();
                parakeet::LoadOptions options;
                options.log = logFromLibrary;
                parakeet::Status status;
                auto loaded = parakeet::Model::load(m_path, options, &status);
                if (!loaded) {
                    return toError(status);
                }
                m_model = std::move(loaded);
                qCInfo(lcParakeet, "Model loaded again in %lld ms", timer.elapsed());
            }
            model = m_model;
        }
        auto params = parakeet::defaultParams();
        params.threads = m_threads;
        params.log = logFromLibrary;
        parakeet::Status status;
        auto session = parakeet::Session::create(*model, params, &status);
        if (!session) {
            return toError(status);
        }
        return std::unique_ptr<ParakeetRecognizer>(
            std::make_unique<NativeRecognizer>(std::move(model), std::move(session)));
    }

    void release() const override {
        std::shared_ptr<const parakeet::Model> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped = std::exchange(m_model, {});
        }
        if (dropped) {
            qCInfo(lcParakeet,
                   "Model released after idle time%s",
                   dropped.use_count() > 1 ? " (freed when the running stream ends)" : "");
        }
    }

    bool isLoaded() const override {
        std::lock_guard lock(m_mutex);
        return m_model != nullptr;
    }

private:
    const std::string m_path;
    const int m_threads;
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const parakeet::Model> m_model;
};

} // namespace

std::optional<Error> ParakeetNativeRuntime::convert(const QString& archivePath,
                                                    const QString& modelPath,
                                                    const Progress& progress) const {
    parakeet::ConvertOptions options;
    options.log = logFromLibrary;
    options.progress = toLibraryProgress(progress);
    options.weights = parakeet::preferredWeights();
    const auto status = parakeet::convertNemo(toPath(archivePath), toPath(modelPath), options);
    if (!status.ok()) {
        Error error = toError(status);
        // An unreadable archive is cured by downloading it again; a readable one the engine
        // does not implement (another model, a newer format) is not.
        if (status.code == parakeet::ErrorCode::Format) {
            error.code = Damaged;
        } else if (error.code == Outdated) {
            error.code = Failed;
        }
        return error;
    }
    return std::nullopt;
}

Result<std::shared_ptr<const ParakeetModels>>
ParakeetNativeRuntime::load(const QString& modelPath, const Progress& progress) const {
    parakeet::LoadOptions options;
    options.log = logFromLibrary;
    options.progress = toLibraryProgress(progress);
    // A file of an older version, or with the other weights (converted on another CPU), is
    // Outdated: the manager converts it again from the kept archive.
    options.requireWeights = parakeet::preferredWeights();
    parakeet::Status status;
    auto model = parakeet::Model::load(toPath(modelPath), options, &status);
    if (!model) {
        return toError(status);
    }
    return std::shared_ptr<const ParakeetModels>(
        std::make_shared<NativeModels>(std::move(model), toPath(modelPath), m_threads));
}

} // namespace wispen
