#include "cli/Commands.h"
#include "config/ConfigManager.h"

#include <QJsonDocument>
#include <QTextStream>

namespace wispen::cli {

// Prints the configuration as the app would use it (defaults filled in, token resolved) as
// pretty JSON with sorted keys. The token is shown only with --show-token; an empty token is
// printed as it is, so that a missing one is visible.
int runConfig(const QStringList& arguments) {
    bool showToken = false;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--show-token")) {
            showToken = true;
        } else {
            QTextStream(stderr) << "wispen config: unknown argument '" << argument
                                << "'\nUsage: wispen config [--show-token]\n";
            return Usage;
        }
    }
    SystemClock clock;
    ConfigManager manager(clock);
    // Standard output carries the JSON alone.
    manager.setFailureLineStream(ConfigManager::FailureLineStream::StandardError);
    AppConfig config = manager.load();
    if (!showToken && !config.gateway.token.isEmpty()) {
        config.gateway.token = QStringLiteral("<redacted>");
    }
    QTextStream(stdout) << QJsonDocument(encodeConfig(config)).toJson(QJsonDocument::Indented);
    return Ok;
}

} // namespace wispen::cli
