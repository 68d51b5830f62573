#include "async/Completion.h"
#include "async/TaskHandle.h"
#include "cli/Commands.h"
#include "config/ConfigManager.h"
#include "gateway/GatewayClient.h"
#include "identity/DeviceIdentity.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTextStream>

#include <utility>

namespace wispen::cli {

namespace {

// Exit codes of `wispen gateway status` beyond the shared ones.
enum GatewayExitCode : int {
    AuthFailed = Failure, // the gateway refused this device or token
    PairingRequired = 4,  // the device waits for an operator's approval
    TimedOut = 5,         // no decision within --timeout
};

constexpr auto kUsage =
    "Usage: wispen gateway status [--url URL] [--token TOKEN] [--timeout SECONDS]\n"
    "\n"
    "Connects to the gateway (the configured one unless --url/--token say otherwise) with this\n"
    "device's identity and prints each connection state as it comes. Exits 0 once connected,\n"
    "3 when the gateway refuses the connection, 4 when the device must first be approved on the\n"
    "gateway host, 5 when neither happened within the timeout (default 10 seconds).\n";

struct Options {
    std::optional<QString> url;
    std::optional<QString> token;
    int timeoutSeconds = 10;
};

std::optional<Options> parse(const QStringList& arguments, QTextStream& err) {
    if (arguments.value(0) != QLatin1String("status")) {
        err << "wispen gateway: expected the subcommand 'status'\n" << kUsage;
        return std::nullopt;
    }
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--url") && hasValue) {
            options.url = arguments.at(++i);
        } else if (argument == QLatin1String("--token") && hasValue) {
            options.token = arguments.at(++i);
        } else if (argument == QLatin1String("--timeout") && hasValue) {
            bool ok = false;
            options.timeoutSeconds = arguments.at(++i).toInt(&ok);
            if (!ok || options.timeoutSeconds <= 0) {
                err << "wispen gateway status: --timeout takes a positive number of seconds\n";
                return std::nullopt;
            }
        } else {
            err << "wispen gateway status: unknown or incomplete argument '" << argument << "'\n"
                << kUsage;
            return std::nullopt;
        }
    }
    return options;
}

QCoro::Task<int> awaitExitCode(std::shared_ptr<Completion<int>> done) {
    co_return co_await done->wait();
}

} // namespace

int runGateway(const QStringList& arguments) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    const auto options = parse(arguments, err);
    if (!options) {
        return Usage;
    }

    SystemClock clock;
    ConfigManager configManager(clock);
    configManager.setFailureLineStream(ConfigManager::FailureLineStream::StandardError);
    GatewayConfig config = configManager.load().gateway;
    if (options->url) {
        config.url = *options->url;
    }
    if (options->token) {
        config.token = *options->token;
    }

    GatewayClient client(clock, DeviceIdentity::loadOrCreate());
    auto done = Completion<int>::create();
    QElapsedTimer elapsed;
    elapsed.start();
    const auto printer =
        QObject::connect(&client, &GatewayClient::stateChanged, [&](const ConnectionState& state) {
            out << QStringLiteral("[%1 s] ").arg(elapsed.elapsed() / 1000.0, 0, 'f', 3)
                << state.description() << Qt::endl;
            switch (state.kind) {
            case ConnectionState::Kind::Connected:
                out << "Server version: " << client.serverVersion() << "\n"
                    << "Protocol: " << client.protocol() << Qt::endl;
                done->resolve(Ok);
                break;
            case ConnectionState::Kind::AuthFailed:
                err << "The gateway refused the connection: " << state.text << Qt::endl;
                done->resolve(AuthFailed);
                break;
            case ConnectionState::Kind::PairingRequired:
                out << "This device must be approved on the gateway host:\n  "
                    << "openclaw devices approve " + state.requestId() << Qt::endl;
                done->resolve(PairingRequired);
                break;
            default:
                break;
            }
        });

    // Why a connection ended (a refused certificate, a closed port): each new reason once, as
    // the retries repeat it.
    QString lastReason;
    const auto lost =
        QObject::connect(&client, &GatewayClient::connectionLost, [&](const QString& reason) {
            if (reason != std::exchange(lastReason, reason)) {
                err << "Connection failed: " << reason << Qt::endl;
            }
        });

    out << "Gateway: " << config.url << Qt::endl;
    client.connect(config);
    if (client.state() == ConnectionState::disconnected()) {
        err << "wispen gateway status: not a WebSocket URL: '" << config.url << "'" << Qt::endl;
        return Input;
    }

    TaskHandle timeout;
    timeout.start([&clock, done, seconds = options->timeoutSeconds](
                      CancellationToken token) -> QCoro::Task<> {
        const SleepResult slept = co_await clock.sleep(std::chrono::seconds(seconds), token);
        if (slept == SleepResult::Elapsed) {
            done->resolve(TimedOut);
        }
    });
    const int code = QCoro::waitFor(awaitExitCode(done));
    if (code == TimedOut) {
        err << "No answer from the gateway within " << options->timeoutSeconds
            << " s; last state: " << client.state().description();
        if (!client.lastConnectionError().isEmpty()) {
            err << " (" << client.lastConnectionError() << ")";
        }
        err << Qt::endl;
    }
    timeout.cancel();
    QObject::disconnect(printer);
    QObject::disconnect(lost);
    client.disconnect();
    return code;
}

} // namespace wispen::cli
