#include "config/Preferences.h"

#include <QSettings>

namespace wispen {

namespace {
QString key(const char* name) {
    return QString::fromLatin1(name);
}
} // namespace

QString Preferences::onboardingMigratedKey(int version) {
    Q_ASSERT(version >= 2 && version <= 6);
    return QStringLiteral("wispen.onboardingV%1Migrated").arg(version);
}

Preferences::Preferences(const QString& path)
    : m_settings(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

Preferences::~Preferences() = default;

QString Preferences::path() const {
    return m_settings->fileName();
}

void Preferences::write(const QString& name, const QVariant& value) {
    m_settings->setValue(name, value);
    m_settings->sync();
}

int Preferences::onboardingStep() const {
    bool ok = false;
    const int step = m_settings->value(key(kOnboardingStep)).toInt(&ok);
    return ok ? step : 0;
}

bool Preferences::hasOnboardingStep() const {
    return m_settings->contains(key(kOnboardingStep));
}

void Preferences::setOnboardingStep(int step) {
    write(key(kOnboardingStep), step);
}

bool Preferences::isOnboardingMigrated(int version) const {
    return m_settings->value(onboardingMigratedKey(version), false).toBool();
}

void Preferences::setOnboardingMigrated(int version, bool migrated) {
    write(onboardingMigratedKey(version), migrated);
}

QString Preferences::sessionMode() const {
    const QString mode = m_settings->value(key(kSessionMode)).toString();
    return mode == QLatin1String("standalone") ? mode : QStringLiteral("main");
}

void Preferences::setSessionMode(const QString& mode) {
    write(key(kSessionMode), mode);
}

QString Preferences::transcriptionEngine() const {
    const QString engine = m_settings->value(key(kTranscriptionEngine)).toString();
    if (engine == QLatin1String("apple") || engine == QLatin1String("parakeet")) {
        return engine;
    }
    return QStringLiteral("auto");
}

void Preferences::setTranscriptionEngine(const QString& engine) {
    write(key(kTranscriptionEngine), engine);
}

bool Preferences::isParakeetNudgeDismissed() const {
    return m_settings->value(key(kParakeetNudgeDismissed), false).toBool();
}

void Preferences::setParakeetNudgeDismissed(bool dismissed) {
    write(key(kParakeetNudgeDismissed), dismissed);
}

int Preferences::parakeetIdleReleaseMinutes() const {
    bool ok = false;
    const int minutes = m_settings->value(key(kParakeetIdleReleaseMinutes)).toInt(&ok);
    return ok && minutes >= 0 ? minutes : kDefaultParakeetIdleReleaseMinutes;
}

void Preferences::setParakeetIdleReleaseMinutes(int minutes) {
    write(key(kParakeetIdleReleaseMinutes), minutes);
}

QString Preferences::analyticsDeviceId() const {
    return m_settings->value(key(kAnalyticsDeviceId)).toString();
}

void Preferences::setAnalyticsDeviceId(const QString& id) {
    write(key(kAnalyticsDeviceId), id);
}

std::optional<qint64> Preferences::lastUpdateCheckMs() const {
    bool ok = false;
    const qint64 ms = m_settings->value(key(kLastUpdateCheck)).toLongLong(&ok);
    return ok ? std::optional<qint64>(ms) : std::nullopt;
}

void Preferences::setLastUpdateCheckMs(qint64 msSinceEpoch) {
    write(key(kLastUpdateCheck), msSinceEpoch);
}

} // namespace wispen
