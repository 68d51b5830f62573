#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"

#include <QObject>

#include <optional>

namespace wispen {

class ConfigManager;

// The one object that creates the long-lived components, starts them in order and connects
// them. Lives on the main thread for the life of the process.
class AppState : public QObject {
    Q_OBJECT

public:
    AppState(Clock& clock, ConfigManager& config, QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(AppState)

    // Creates the components and starts the start-up task; returns at once.
    void init();

    // The configuration loaded at start-up; empty until then.
    const std::optional<AppConfig>& activeConfig() const { return m_activeConfig; }

private:
    QCoro::Task<> startUp(CancellationToken token);

    Clock& m_clock;
    ConfigManager& m_config;
    std::optional<AppConfig> m_activeConfig;
    TaskHandle m_startupTask;
};

} // namespace wispen
