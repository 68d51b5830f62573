#include "voice/ParakeetNativeRuntime.h"

#include "voice/Logging.h"

#include <QFile>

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
    explicit NativeRecognizer(std::unique_ptr<parakeet::Session> session)
        : m_session(std::move(session)) {}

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
    std::unique_ptr<parakeet::Session> m_session;
};

class NativeModels final : public ParakeetModels {
public:
    NativeModels(std::unique_ptr<parakeet::Model> model, int threads)
        : m_model(std::move(model))
        , m_threads(threads) {}

    Result<std::unique_ptr<ParakeetRecognizer>> createRecognizer() const override {
        auto params = parakeet::defaultParams();
        params.threads = m_threads;
        params.log = logFromLibrary;
        parakeet::Status status;
        auto session = parakeet::Session::create(*m_model, params, &status);
        if (!session) {
            return toError(status);
        }
        return std::unique_ptr<ParakeetRecognizer>(
            std::make_unique<NativeRecognizer>(std::move(session)));
    }

private:
    std::unique_ptr<parakeet::Model> m_model;
    int m_threads;
};

} // namespace

std::optional<Error> ParakeetNativeRuntime::convert(const QString& archivePath,
                                                    const QString& modelPath,
                                                    const Progress& progress) const {
    parakeet::ConvertOptions options;
    options.log = logFromLibrary;
    options.progress = toLibraryProgress(progress);
    const auto status = parakeet::convertNemo(toPath(archivePath), toPath(modelPath), options);
    if (!status.ok()) {
        Error error = toError(status);
        // A bad archive is not cured by converting again.
        if (error.code == Outdated) {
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
    parakeet::Status status;
    auto model = parakeet::Model::load(toPath(modelPath), options, &status);
    if (!model) {
        return toError(status);
    }
    return std::shared_ptr<const ParakeetModels>(
        std::make_shared<NativeModels>(std::move(model), m_threads));
}

} // namespace wispen
