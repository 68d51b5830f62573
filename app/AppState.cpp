#include "AppState.h"

#include "Logging.h"
#include "config/ConfigManager.h"

namespace wispen {

AppState::AppState(Clock& clock, ConfigManager& config, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_config(config) {}

void AppState::init() {
    qCInfo(lcApp, "AppState init");
    m_startupTask.start([this](CancellationToken token) { return startUp(token); });
}

QCoro::Task<> AppState::startUp(CancellationToken token) {
    Q_UNUSED(token);
    const AppConfig config = m_config.load();
    m_activeConfig = config;
    if (config.apiBaseURL) {
        qCInfo(lcApp, "API base URL override: %s", qPrintable(*config.apiBaseURL));
    }
    qCInfo(lcApp, "Config loaded, gateway URL: %s", qPrintable(config.gateway.url));
    co_return;
}

} // namespace wispen
