#include "cli/HeadlessDictation.h"

#include "analytics/Analytics.h"
#include "async/Completion.h"
#include "cli/Commands.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "context/BrowserURLCapture.h"
#include "context/ScreenshotCapture.h"
#include "gateway/GatewayClient.h"
#include "identity/DeviceIdentity.h"
#include "session/EngineSpeechInput.h"
#include "session/FileAudioInput.h"
#include "session/SessionCoordinator.h"
#include "session/SystemSound.h"
#include "voice/SystemSpeechEngine.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QLocale>
#include <QSet>
#include <QTextStream>

namespace wispen::cli {

namespace {

// The words of `wispen send`, recognised at once.
class TextSpeechInput final : public SpeechInput {
public:
    explicit TextSpeechInput(QString text)
        : m_text(std::move(text)) {}

    TranscriptState transcript() const override { return m_transcript; }
    void resetTranscript() override { setTranscript({}); }
    QCoro::Task<bool> start() override {
        setTranscript({m_text, {}, false});
        co_return true;
    }
    void feedAudio(const PcmBuffer&) override {}
    QCoro::Task<QString> finalize() override {
        setTranscript({m_text, {}, true});
        co_return QString(m_text);
    }
    void stop() override {}

private:
    void setTranscript(const TranscriptState& state) {
        m_transcript = state;
        Q_EMIT transcriptChanged();
    }

    QString m_text;
    TranscriptState m_transcript;
};

// No audio at all, for text in place of speech.
class SilentAudioInput final : public AudioInput {
public:
    QCoro::Task<bool> isAuthorized() override { co_return true; }
    QCoro::Task<std::optional<Error>> start(std::optional<quint32>, BufferHandler) override {
        co_return std::nullopt;
    }
    void stop() override {}
};

bool isSettled(SessionPhase phase) {
    return phase == SessionPhase::Done || phase == SessionPhase::Idle;
}

QCoro::Task<bool> waitForConnection(GatewayClient& gateway, Clock& clock, int timeoutSeconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeoutSeconds * 1000LL) {
        const ConnectionState state = gateway.state();
        if (state == ConnectionState::connected()) {
            co_return true;
        }
        if (state.kind == ConnectionState::Kind::AuthFailed ||
            state.kind == ConnectionState::Kind::PairingRequired) {
            co_return false;
        }
        co_await clock.sleep(std::chrono::milliseconds(50));
    }
    co_return false;
}

QCoro::Task<int> dictate(const HeadlessDictation& options) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    SystemClock clock;
    ConfigManager config(clock);
    config.setFailureLineStream(ConfigManager::FailureLineStream::StandardError);
    Preferences preferences;
    const AppConfig appConfig = config.load();

    Analytics analytics(
        clock, Analytics::loadOrCreateDeviceId(preferences), Analytics::enabledByEnvironment());
    if (appConfig.apiBaseURL) {
        analytics.setBaseUrl(*appConfig.apiBaseURL);
    }

    std::unique_ptr<SpeechInput> speech;
    std::unique_ptr<AudioInput> audio;
    FileAudioInput* file = nullptr;
    if (options.text) {
        speech = std::make_unique<TextSpeechInput>(*options.text);
        audio = std::make_unique<SilentAudioInput>();
    } else {
        const Result<PcmBuffer> recording = FileAudioInput::load(options.audioFile);
        if (!recording) {
            err << "wispen: " << recording.error().message << Qt::endl;
            co_return Input;
        }
        speech = std::make_unique<EngineSpeechInput>([&clock] {
            return std::make_unique<SystemSpeechEngine>(clock, QLocale(QStringLiteral("en-US")));
        });
        auto fileInput = std::make_unique<FileAudioInput>(clock, *recording);
        file = fileInput.get();
        audio = std::move(fileInput);
    }

    GatewayClient gateway(clock, DeviceIdentity::loadOrCreate());
    QObject::connect(&gateway, &GatewayClient::stateChanged, [&err](const ConnectionState& state) {
        err << "gateway: " << state.description() << Qt::endl;
    });
    DesktopContext desktop{
        [](bool activeWindowOnly) { return ScreenshotCapture::capture(activeWindowOnly); },
        [] { return BrowserURLCapture::captureCurrentURL(); },
        [](const QString& name) { SystemSound::play(name); },
    };
    SessionCoordinator coordinator(
        clock, gateway, config, preferences, analytics, *speech, *audio, std::move(desktop));
    coordinator.setHoldsForConfirmation(options.agent.has_value());

    auto settled = Completion<bool>::create();
    QObject::connect(&coordinator, &SessionCoordinator::phaseChanged, [&] {
        err << "phase: " << toString(coordinator.phase()) << Qt::endl;
        if (isSettled(coordinator.phase()) && coordinator.sentTranscript()) {
            settled->resolve(true);
        }
    });
    QObject::connect(speech.get(), &SpeechInput::transcriptChanged, [&] {
        const TranscriptState state = coordinator.speech().transcript();
        if (!state.full().isEmpty()) {
            err << (state.isFinal ? "transcript (final): " : "transcript: ") << state.full()
                << Qt::endl;
        }
    });
    QObject::connect(&coordinator, &SessionCoordinator::warningChanged, [&] {
        if (coordinator.warning()) {
            err << "warning: " << *coordinator.warning() << Qt::endl;
        }
    });
    QObject::connect(&coordinator, &SessionCoordinator::countdownChanged, [&] {
        if (coordinator.countdown()) {
            err << "countdown: " << *coordinator.countdown() << Qt::endl;
        }
    });
    qsizetype stepsShown = 0;
    QObject::connect(&coordinator, &SessionCoordinator::progressStepsChanged, [&] {
        const QList<ToolStep> steps = coordinator.progressSteps();
        for (; stepsShown < steps.size(); ++stepsShown) {
            const ToolStep& step = steps[stepsShown];
            err << "step: " << (step.isError ? "⚠ " : "") << step.verb
                << (step.detail.isEmpty() ? QString() : QStringLiteral(" ") + step.detail)
                << Qt::endl;
        }
        if (steps.isEmpty()) {
            stepsShown = 0;
        }
    });

    QSet<QUuid> turnsShown;
    QObject::connect(&coordinator, &SessionCoordinator::historyChanged, [&] {
        for (const ConversationTurn& turn : coordinator.history()) {
            if (!turnsShown.contains(turn.id)) {
                turnsShown.insert(turn.id);
                err << "history: " << turn.userText << " -> " << turn.responseText << Qt::endl;
            }
        }
    });

    gateway.connect(appConfig.gateway);
    if (!co_await waitForConnection(gateway, clock, options.connectTimeoutSeconds)) {
        err << "wispen: could not connect to the gateway at " << appConfig.gateway.url << " ("
            << gateway.state().description() << ")" << Qt::endl;
        co_return Failure;
    }

    auto recorded = Completion<bool>::create();
    if (file) {
        QObject::connect(file, &FileAudioInput::finished, [recorded] { recorded->resolve(true); });
    } else {
        recorded->resolve(true);
    }
    co_await coordinator.begin(options.withShift, false);
    co_await recorded->wait();
    co_await coordinator.end();

    if (coordinator.phase() == SessionPhase::Editing) {
        if (options.agent && !coordinator.selectAgent(*options.agent)) {
            err << "wispen: no agent named " << *options.agent << " in the configuration"
                << Qt::endl;
            co_return Input;
        }
        if (!coordinator.countdown()) {
            co_await coordinator.confirmSend();
        }
    }
    if (!coordinator.sentTranscript() && isSettled(coordinator.phase())) {
        err << "wispen: nothing to send" << Qt::endl;
        co_await analytics.flush();
        co_return Input;
    }
    co_await settled->wait();
    co_await analytics.flush();

    const ResponseState response = coordinator.responseState();
    if (response.kind == ResponseState::Kind::Received) {
        out << response.text << Qt::endl;
        co_return Ok;
    }
    err << "wispen: " << (response.text.isEmpty() ? QStringLiteral("no reply") : response.text)
        << Qt::endl;
    co_return Failure;
}

} // namespace

int runHeadlessDictation(const HeadlessDictation& options) {
    return QCoro::waitFor(dictate(options));
}

std::optional<int>
parseHeadlessArguments(const QStringList& arguments,
                       const char* command,
                       void (*printUsage)(QTextStream&),
                       HeadlessDictation* options,
                       const std::function<bool(const QString& argument, bool literal)>& take) {
    QTextStream err(stderr);
    bool literal = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (literal) {
            if (!take(argument, true)) {
                err << "wispen " << command << ": unexpected argument '" << argument << "'\n";
                printUsage(err);
                return Usage;
            }
        } else if (argument == QLatin1String("--")) {
            literal = true;
        } else if (argument == QLatin1String("--shift")) {
            options->withShift = true;
        } else if (argument == QLatin1String("--agent") && i + 1 < arguments.size()) {
            options->agent = arguments[++i];
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            QTextStream out(stdout);
            printUsage(out);
            return Ok;
        } else if (!take(argument, false)) {
            err << "wispen " << command << ": unexpected argument '" << argument << "'\n";
            printUsage(err);
            return Usage;
        }
    }
    return std::nullopt;
}

} // namespace wispen::cli
