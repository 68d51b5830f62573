// Key-up to "agent" request: how long after the push-to-talk key comes up the gateway receives the
// message, with a send delay of 0, for each engine. The running application's wiring (AppState:
// the real coordinator, transcriber, engines and model manager; the engine chosen by the
// configuration), a recording played at real-time pace in place of the microphone, the key
// released when the recording ends, and an in-process gateway on loopback that timestamps the
// request as it arrives and answers it at once.
//
//   key-up-to-agent-bench [--model FILE.parakeet] [--recording FILE] [--repeat 10]
//
// Without --model only the built-in recogniser is measured. The model is found the way the
// application finds a ready one: linked into a private $XDG_DATA_HOME/wispen/models.
#include "AppState.h"
#include "Await.h"
#include "ScriptedGateway.h"
#include "ScriptedKeySource.h"
#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "input/KeyCodes.h"
#include "session/FileAudioInput.h"
#include "session/SessionCoordinator.h"
#include "session/SystemSound.h"
#include "voice/ParakeetModelFiles.h"
#include "voice/SpeechTranscriber.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace wispen;
using namespace wispen::test;
using namespace std::chrono_literals;

namespace {

struct Options {
    QString model;
    QString recording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");
    int repeat = 10;
};

struct Figures {
    std::vector<double> latencyMs;
    std::vector<double>
        transcriptMs; // key-up to the final transcript (the phase leaves finalizing)
    int empty = 0;    // dictations that sent nothing
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::size_t(p * double(values.size() - 1) + 0.5)];
}

void writeConfig(const QString& dir, const QString& gatewayUrl, const QString& engine) {
    const QJsonObject config{
        {QStringLiteral("gateway"),
         QJsonObject{{QStringLiteral("url"), gatewayUrl}, {QStringLiteral("token"), "t"}}},
        {QStringLiteral("voice"),
         QJsonObject{{QStringLiteral("locale"), "en-US"},
                     {QStringLiteral("sendDelay"), 0},
                     {QStringLiteral("engine"), engine}}},
    };
    QFile file(dir + QStringLiteral("/config.json"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QJsonDocument(config).toJson());
    }
}

// Answers what a dictation asks of the gateway: an empty history, the run id, the reply.
void answerEverything(ScriptedGateway& gateway) {
    QObject::connect(&gateway, &ScriptedGateway::frameReceived, [&gateway](const QJsonObject& f) {
        const QString method = f.value(QStringLiteral("method")).toString();
        const QString id = f.value(QStringLiteral("id")).toString();
        if (method == QLatin1String("chat.history")) {
            gateway.reply(id, {{QStringLiteral("messages"), QJsonArray()}});
        } else if (method == QLatin1String("agent")) {
            gateway.reply(id,
                          {{QStringLiteral("runId"), id}, {QStringLiteral("status"), "accepted"}});
        } else if (method == QLatin1String("agent.wait")) {
            const QString runId = f.value(QStringLiteral("params"))
                                      .toObject()
                                      .value(QStringLiteral("runId"))
                                      .toString();
            gateway.reply(id,
                          {{QStringLiteral("runId"), runId},
                           {QStringLiteral("status"), "ok"},
                           {QStringLiteral("summary"), "ok"}});
        }
    });
}

Figures measure(const QString& engine, const Options& options, const PcmBuffer& recording) {
    Figures figures;
    QTemporaryDir dir;
    ScriptedGateway gateway;
    answerEverything(gateway);
    writeConfig(dir.path(), gateway.url(), engine);

    SystemClock clock;
    ConfigManager config(clock, dir.path(), dir.path());
    Preferences preferences(dir.path() + QStringLiteral("/preferences.conf"));
    Analytics analytics(clock, QStringLiteral("bench"), false);

    AppState::Platform platform = AppState::Platform::standard(clock);
    auto source = std::make_unique<ScriptedKeySource>();
    ScriptedKeySource* keys = source.get();
    platform.keySource = std::move(source);
    FileAudioInput* audio = nullptr;
    platform.makeAudioInput = [&] {
        auto input = std::make_unique<FileAudioInput>(clock, recording);
        audio = input.get();
        return input;
    };
    platform.desktop.captureScreenshot = [](bool) -> QCoro::Task<std::optional<QByteArray>> {
        co_return std::nullopt;
    };
    platform.desktop.captureBrowserURL = []() -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    platform.microphoneStatus = []() -> QCoro::Task<PermissionStatus> {
        co_return PermissionStatus::Granted;
    };

    AppState app(
        clock, config, preferences, analytics, DeviceIdentity::generate(), std::move(platform));
    app.init();
    awaitFor(app.startUpFinished(), 30s);
    if (engine == QLatin1String("parakeet")) {
        // The model task loads and warms the model; dictations start once it is ready.
        awaitFor(app.modelsFinished(), 600s);
        if (app.modelStatus() != AppState::kParakeetReady) {
            std::fprintf(stderr, "the Parakeet model did not load\n");
            return figures;
        }
    }
    if (!spinUntil([&] { return app.connectionState() == ConnectionState::connected(); }, 10s)) {
        std::fprintf(stderr, "no gateway connection\n");
        return figures;
    }
    SessionCoordinator& session = app.coordinator();

    bool played = false;
    QElapsedTimer keyUp;
    qint64 agentAt = -1;
    qint64 sendingAt = -1;
    QObject::connect(&session, &SessionCoordinator::phaseChanged, [&] {
        if (session.phase() == SessionPhase::Sending && keyUp.isValid()) {
            sendingAt = keyUp.nsecsElapsed();
        }
    });
    QObject::connect(&gateway, &ScriptedGateway::frameReceived, [&](const QJsonObject& frame) {
        if (frame.value(QStringLiteral("method")).toString() == QLatin1String("agent")) {
            agentAt = keyUp.nsecsElapsed();
        }
    });

    for (int i = 0; i < options.repeat; ++i) {
        played = false;
        agentAt = -1;
        sendingAt = -1;
        keys->deliver({KeyEvent::Kind::FlagsChanged, keys::kRightSuper, keys::kFlagSuper});
        if (!spinUntil([&] { return audio != nullptr; }, 10s)) {
            break;
        }
        auto connection =
            QObject::connect(audio, &FileAudioInput::finished, [&] { played = true; });
        spinUntil([&] { return played; }, 60s);
        QObject::disconnect(connection);

        keyUp.start();
        keys->deliver({KeyEvent::Kind::FlagsChanged, keys::kRightSuper, 0});
        spinUntil([&] { return agentAt >= 0 || session.phase() == SessionPhase::Idle; }, 120s);
        if (agentAt < 0) {
            ++figures.empty;
        } else {
            figures.latencyMs.push_back(double(agentAt) / 1e6);
            figures.transcriptMs.push_back(double(sendingAt) / 1e6);
            std::fprintf(stderr,
                         "  %s #%d: %.1f ms (final transcript after %.1f ms)  \"%s\"\n",
                         qPrintable(engine),
                         i + 1,
                         double(agentAt) / 1e6,
                         double(sendingAt) / 1e6,
                         qPrintable(session.sentTranscript().value_or(QString()).left(60)));
        }
        spinUntil(
            [&] {
                return session.phase() == SessionPhase::Done ||
                       session.phase() == SessionPhase::Idle;
            },
            30s);
    }
    return figures;
}

void report(const char* name, const Figures& figures) {
    const auto& v = figures.latencyMs;
    if (v.empty()) {
        std::printf(
            "%-10s no request reached the gateway (%d empty dictations)\n", name, figures.empty);
        return;
    }
    std::printf("%-10s key-up -> agent request: median %.0f ms, min %.0f, p90 %.0f, max %.0f "
                "(n=%zu%s)\n",
                name,
                percentile(v, 0.5),
                *std::min_element(v.begin(), v.end()),
                percentile(v, 0.9),
                *std::max_element(v.begin(), v.end()),
                v.size(),
                figures.empty ? ", some sent nothing" : "");
    std::printf("%-10s   of which key-up -> final transcript: median %.0f ms\n",
                "",
                percentile(figures.transcriptMs, 0.5));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--model")) {
            options.model = arguments[i + 1];
        } else if (arguments[i] == QLatin1String("--recording")) {
            options.recording = arguments[i + 1];
        } else if (arguments[i] == QLatin1String("--repeat")) {
            options.repeat = arguments[i + 1].toInt();
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(arguments[i]));
            return 1;
        }
    }
    const Result<PcmBuffer> recording = FileAudioInput::load(options.recording);
    if (!recording) {
        std::fprintf(stderr, "%s\n", qPrintable(recording.error().message));
        return 2;
    }

    // The application's own places, private to this run; no model download.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("WISPEN_MODEL_URL", "http://127.0.0.1:9");
    qputenv("DO_NOT_TRACK", "1");

    std::printf("recording %s (%.1f s), send delay 0, released when the recording ends\n",
                qPrintable(options.recording),
                recording->durationSeconds());
    report("built-in", measure(QStringLiteral("apple"), options, *recording));
    if (!options.model.isEmpty()) {
        const QString models = parakeetfiles::defaultDirectory();
        QDir().mkpath(models);
        QFile::link(QFileInfo(options.model).absoluteFilePath(),
                    models + QStringLiteral("/") + QString::fromLatin1(parakeetfiles::kModelName));
        report("parakeet", measure(QStringLiteral("parakeet"), options, *recording));
    }
    return 0;
}
