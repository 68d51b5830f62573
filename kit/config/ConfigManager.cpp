#include "config/ConfigManager.h"

#include "config/BoundedFile.h"
#include "config/Logging.h"
#include "config/PrivateFile.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace wispen {
namespace {

// A configuration is a few kilobytes; anything this large is not one.
constexpr qint64 kMaxConfigBytes = 1024 * 1024;
constexpr qint64 kMaxOpenClawConfigBytes = 4 * 1024 * 1024;

} // namespace

ConfigManager::ConfigManager(Clock& clock, QString configDir, QString homeDir)
    : m_clock(clock)
    , m_configDir(std::move(configDir))
    , m_homeDir(std::move(homeDir)) {}

QString ConfigManager::configPath() const {
    return m_configDir + QStringLiteral("/config.json");
}

QString ConfigManager::openClawConfigPath() const {
    return m_homeDir + QStringLiteral("/.openclaw/openclaw.json");
}

AppConfig ConfigManager::load() {
    const auto now = m_clock.now();
    // A clock that went backwards makes the cache stale rather than valid for longer.
    if (m_cached && m_lastLoad && now >= *m_lastLoad && now - *m_lastLoad < kCacheDuration) {
        return *m_cached;
    }
    m_cached = readFromDisk();
    m_lastLoad = now;
    return *m_cached;
}

std::optional<Error> ConfigManager::save(const AppConfig& config) {
    const QByteArray bytes = QJsonDocument(encodeConfig(config)).toJson(QJsonDocument::Indented);
    if (!QDir().mkpath(m_configDir)) {
        return Error{QStringLiteral("cannot create the folder %1").arg(m_configDir)};
    }
    if (auto error = writePrivateFile(configPath(), bytes)) {
        return error;
    }
    m_cached = config;
    m_lastLoad = m_clock.now();
    return std::nullopt;
}

void ConfigManager::invalidate() {
    m_cached.reset();
    m_lastLoad.reset();
}

void ConfigManager::setFailureLineStream(FailureLineStream stream) {
    m_failureLineStream = stream;
}

void ConfigManager::reportLoadFailure(const QString& description) const {
    const QByteArray line = QStringLiteral("[Config] Failed to load config: %1. Using defaults.\n")
                                .arg(description)
                                .toUtf8();
    FILE* stream = m_failureLineStream == FailureLineStream::StandardError ? stderr : stdout;
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

AppConfig ConfigManager::readFromDisk() const {
    AppConfig config;
    const QString path = configPath();
    const auto bytes = readBoundedFile(path, kMaxConfigBytes);
    if (!bytes) {
        // No file: the defaults, without a word.
        if (bytes.error().code != int(FileReadError::NotFound)) {
            reportLoadFailure(bytes.error().message);
        }
    } else {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            reportLoadFailure(QStringLiteral("%1 is not valid JSON (%2 at offset %3)")
                                  .arg(path, parseError.errorString())
                                  .arg(parseError.offset));
        } else if (!document.isObject()) {
            reportLoadFailure(QStringLiteral("the top level of %1 is not a JSON object").arg(path));
        } else {
            QStringList problems;
            config = decodeConfig(document.object(), &problems);
            for (const QString& problem : problems) {
                qCWarning(lcConfig, "config.json: %s", qPrintable(problem));
            }
        }
    }
    resolveToken(config.gateway);
    return config;
}

void ConfigManager::resolveToken(GatewayConfig& gateway) const {
    // A plain text comparison: a local gateway written any other way counts as remote.
    const bool local = gateway.url == QLatin1String(kDefaultGatewayUrl) ||
                       gateway.url == QLatin1String("ws://127.0.0.1:18789");
    if (local) {
        if (auto token = readOpenClawToken()) {
            gateway.token = *token;
        }
    } else if (gateway.token.isEmpty()) {
        gateway.token = readOpenClawToken().value_or(QString());
    }
}

std::optional<QString> ConfigManager::readOpenClawToken() const {
    const QString path = openClawConfigPath();
    const auto bytes = readBoundedFile(path, kMaxOpenClawConfigBytes);
    if (!bytes) {
        if (bytes.error().code == int(FileReadError::NotFound)) {
            qCWarning(lcConfig, "OpenClaw config not found at %s", qPrintable(path));
        } else {
            qCWarning(lcConfig,
                      "Could not read the OpenClaw config: %s",
                      qPrintable(bytes.error().message));
        }
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    const QJsonValue gateway = document.object().value(QLatin1String("gateway"));
    const QJsonValue auth = gateway.toObject().value(QLatin1String("auth"));
    const QJsonValue token = auth.toObject().value(QLatin1String("token"));
    if (!document.isObject() || !gateway.isObject() || !auth.isObject() || !token.isString()) {
        qCWarning(lcConfig, "Could not read gateway.auth.token from OpenClaw config");
        return std::nullopt;
    }
    return token.toString();
}

} // namespace wispen
