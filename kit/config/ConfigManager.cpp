#include "config/ConfigManager.h"

#include "config/Logging.h"
#include "config/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace wispen {
namespace {

// The one line the loader writes to standard output instead of the log.
void reportLoadFailure(const QString& description) {
    const QByteArray line = QStringLiteral("[Config] Failed to load config: %1. Using defaults.\n")
                                .arg(description)
                                .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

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

AppConfig ConfigManager::readFromDisk() const {
    AppConfig config;
    const QString path = configPath();
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            reportLoadFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        } else {
            QJsonParseError parseError{};
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                reportLoadFailure(QStringLiteral("%1 is not valid JSON (%2 at offset %3)")
                                      .arg(path, parseError.errorString())
                                      .arg(parseError.offset));
            } else if (!document.isObject()) {
                reportLoadFailure(
                    QStringLiteral("the top level of %1 is not a JSON object").arg(path));
            } else {
                config = decodeConfig(document.object());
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcConfig, "OpenClaw config not found at %s", qPrintable(path));
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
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
