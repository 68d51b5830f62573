#pragma once

#include "async/Cancellation.h"
#include "voice/ModelDownloader.h"
#include "voice/ParakeetModelFiles.h"
#include "voice/ParakeetRuntime.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace wispen {

// The readiness of the local model: NotStarted → Downloading → Ready, or Failed(message).
class ParakeetModelState {
    Q_GADGET
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(QString message MEMBER message)

public:
    enum class Kind { NotStarted, Downloading, Ready, Failed };
    Q_ENUM(Kind)

    Kind kind = Kind::NotStarted;
    QString message; // why, when Failed

    static ParakeetModelState notStarted() { return {}; }
    static ParakeetModelState downloading() { return {Kind::Downloading, {}}; }
    static ParakeetModelState ready() { return {Kind::Ready, {}}; }
    static ParakeetModelState failed(QString message) { return {Kind::Failed, std::move(message)}; }

    bool operator==(const ParakeetModelState&) const = default;
};

// Brings the local Parakeet model from the network to a warm, loaded model set once per launch:
// download the official archive (resumable, verified), convert it once into the engine's file,
// load that file, and run a first recognition stream so the first dictation does not pay for
// the start. The long work runs on worker threads; the state is published on the main thread.
class ParakeetModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(wispen::ParakeetModelState state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isReady READ isReady NOTIFY stateChanged)
    Q_PROPERTY(wispen::ParakeetModelManager::Stage stage READ stage NOTIFY stageChanged)
    Q_PROPERTY(qint64 bytesReceived READ bytesReceived NOTIFY progressChanged)
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal NOTIFY progressChanged)

public:
    using State = ParakeetModelState;

    // What `downloading` is busy with, for progress displays.
    enum class Stage { Idle, Downloading, Verifying, Converting, Loading, Warming };
    Q_ENUM(Stage)

    ParakeetModelManager(std::shared_ptr<const ParakeetRuntime> runtime,
                         parakeetfiles::Location location = parakeetfiles::Location::standard(),
                         QObject* parent = nullptr);
    ~ParakeetModelManager() override;
    Q_DISABLE_COPY_MOVE(ParakeetModelManager)

    // Never fails outward: ends in Ready or Failed. Does nothing while Downloading or Ready.
    QCoro::Task<> load();

    State state() const { return m_state; }
    bool isReady() const { return m_state.kind == State::Kind::Ready; }
    // The loaded model set; empty until loaded.
    std::shared_ptr<const ParakeetModels> models() const { return m_models; }

    Stage stage() const { return m_stage; }
    // Download progress (bytes on disk, total or -1); during conversion and loading, the
    // fraction done scaled to 0–1000.
    qint64 bytesReceived() const { return m_received; }
    qint64 bytesTotal() const { return m_total; }

    const parakeetfiles::Location& location() const { return m_location; }

    // Without a dictation for this long, the loaded weights are freed (0: never); the next
    // recognition stream loads them again on its worker while its audio waits in the queue.
    static constexpr std::chrono::milliseconds kDefaultIdleRelease{10 * 60 * 1000};
    void setIdleRelease(std::chrono::milliseconds after);
    std::chrono::milliseconds idleRelease() const { return m_idleRelease; }
    // A dictation starts or ends: the idle time counts from now.
    void noteUse();

Q_SIGNALS:
    void stateChanged();
    void stageChanged();
    void progressChanged();

private:
    QCoro::Task<std::optional<Error>> acquire(CancellationToken token);
    QCoro::Task<std::optional<Error>> prewarm(std::shared_ptr<const ParakeetModels> models,
                                              CancellationToken token);
    void setState(State state);
    void setStage(Stage stage, qint64 total);
    void setProgress(qint64 received, qint64 total);
    void releaseIdleModels();

    std::shared_ptr<const ParakeetRuntime> m_runtime;
    parakeetfiles::Location m_location;
    ModelDownloader m_downloader;
    State m_state;
    Stage m_stage = Stage::Idle;
    qint64 m_received = 0;
    qint64 m_total = -1;
    std::shared_ptr<const ParakeetModels> m_models;
    std::chrono::milliseconds m_idleRelease = kDefaultIdleRelease;
    QTimer m_idleTimer;
    CancellationSource m_lifetime;
};

} // namespace wispen
