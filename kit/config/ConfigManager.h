#pragma once

#include "async/Clock.h"
#include "async/Result.h"
#include "config/AppConfig.h"
#include "config/ConfigPaths.h"

#include <QString>

#include <optional>

namespace wispen {

// Reads config.json into a complete AppConfig (defaults for anything missing or unusable, never
// an error; each fallback from what the file says is logged with the key it concerns; only a
// regular file of at most 1 MiB is read, 4 MiB for the OpenClaw file), fills in the
// gateway token from the OpenClaw gateway's own configuration, and keeps the result for 30 seconds
// so that a load per dictation does not touch the disk. Writes edited configurations back.
//
// One per process, owned by the application and passed by reference. Main thread only; every
// operation runs to completion without suspending, so callers are served one at a time.
class ConfigManager {
public:
    static constexpr Clock::Duration kCacheDuration = std::chrono::seconds(30);

    // Where the one line about an unusable config.json goes ("[Config] Failed to load config:
    // ..."): standard output for the app, standard error for command-line tools whose standard
    // output is their result.
    enum class FailureLineStream { StandardOutput, StandardError };

    // `configDir` holds config.json; `homeDir` holds .openclaw/openclaw.json.
    explicit ConfigManager(Clock& clock,
                           QString configDir = configDirectory(),
                           QString homeDir = homeDirectory());
    Q_DISABLE_COPY_MOVE(ConfigManager)

    // The cached configuration while it is younger than 30 s, else a fresh read of the disk.
    AppConfig load();

    // Writes `config` (creating the folder) and makes it the cached value. On failure returns
    // the error and leaves the cache as it was.
    std::optional<Error> save(const AppConfig& config);

    // Forgets the cache: the next load() reads the disk and resolves the token again.
    void invalidate();

    QString configPath() const;
    QString openClawConfigPath() const;

    // Standard output until set otherwise.
    void setFailureLineStream(FailureLineStream stream);

private:
    AppConfig readFromDisk() const;
    void reportLoadFailure(const QString& description) const;
    void resolveToken(GatewayConfig& gateway) const;
    std::optional<QString> readOpenClawToken() const;

    Clock& m_clock;
    QString m_configDir;
    QString m_homeDir;
    std::optional<AppConfig> m_cached;
    std::optional<Clock::TimePoint> m_lastLoad;
    FailureLineStream m_failureLineStream = FailureLineStream::StandardOutput;
};

} // namespace wispen
