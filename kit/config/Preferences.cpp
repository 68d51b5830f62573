#include "config/Preferences.h"

#include "config/BoundedFile.h"
#include "config/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace wispen {

namespace {
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Preferences are a few hundred bytes.
constexpr qint64 kMaxPreferencesBytes = 1024 * 1024;

// QSettings reads its file whole, from whatever the path names: a named pipe there blocks the
// app, a link to a device fills its memory. Such an entry, or a file far too large to be
// preferences, is kept aside and the preferences start over. The path QSettings may use.
QString usablePath(const QString& path) {
    const Result<QByteArray> read = readBoundedFile(path, kMaxPreferencesBytes);
    if (read || (read.error().code != int(FileReadError::NotRegular) &&
                 read.error().code != int(FileReadError::TooLarge))) {
        return path;
    }
    const Result<QString> kept = keepFileAside(path);
    if (kept) {
        qCWarning(lcConfig,
                  "Preferences not read (%s); kept aside as %s",
                  qPrintable(read.error().message),
                  qPrintable(kept.value()));
        return path;
    }
    // Not even movable: this run keeps its preferences in a file of its own.
    const QString fallback = QDir::temp().filePath(
        QStringLiteral("wispen-preferences-%1.conf").arg(QCoreApplication::applicationPid()));
    qCWarning(lcConfig,
              "Preferences not read (%s) and not movable (%s); this run keeps them in %s",
              qPrintable(read.error().message),
              qPrintable(kept.error().message),
              qPrintable(fallback));
    return fallback;
}

} // namespace

QString Preferences::onboardingMigratedKey(int version) {
    Q_ASSERT(version >= 2 && version <= 6);
    return QStringLiteral("wispen.onboardingV%1Migrated").arg(version);
}

Preferences::Preferences(const QString& path)
    : m_settings(std::make_unique<QSettings>(usablePath(path), QSettings::IniFormat)) {}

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
