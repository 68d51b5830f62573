#pragma once

#include "config/ConfigPaths.h"

#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace wispen {

// The per-user preferences that are not in config.json: the interface's choices and the
// onboarding progress. An INI file (preferences.conf in the config folder) under the keys below;
// every change is written to disk at once.
class Preferences {
public:
    static constexpr auto kOnboardingStep = "wispen.onboardingStep";
    static constexpr auto kSessionMode = "wispen.sessionMode";
    static constexpr auto kTranscriptionEngine = "wispen.transcriptionEngine";
    static constexpr auto kParakeetNudgeDismissed = "wispen.parakeetNudgeDismissed";
    static constexpr auto kAnalyticsDeviceId = "wispen.analyticsDeviceId";
    static constexpr auto kLastUpdateCheck = "wispen.lastUpdateCheck";
    static constexpr auto kParakeetIdleReleaseMinutes = "wispen.parakeetIdleReleaseMinutes";
    static constexpr int kDefaultParakeetIdleReleaseMinutes = 10;
    // "wispen.onboardingV<n>Migrated" for n in 2…6.
    static QString onboardingMigratedKey(int version);

    explicit Preferences(const QString& path = configDirectory() +
                                               QStringLiteral("/preferences.conf"));
    ~Preferences();
    Q_DISABLE_COPY_MOVE(Preferences)

    QString path() const;

    // Raw value of the welcome step; 0 when absent.
    int onboardingStep() const;
    // Whether a welcome step is stored at all (whatever its value).
    bool hasOnboardingStep() const;
    void setOnboardingStep(int step);

    // Whether step migration `version` (2…6) has run; false when absent.
    bool isOnboardingMigrated(int version) const;
    void setOnboardingMigrated(int version, bool migrated);

    // "main" or "standalone"; anything else reads as "main".
    QString sessionMode() const;
    void setSessionMode(const QString& mode);

    // "auto", "apple" or "parakeet"; anything else reads as "auto".
    QString transcriptionEngine() const;
    void setTranscriptionEngine(const QString& engine);

    bool isParakeetNudgeDismissed() const;
    void setParakeetNudgeDismissed(bool dismissed);

    // Minutes without a dictation after which the Parakeet model is freed; 0 keeps it loaded.
    // Absent, negative or not a number: the default.
    int parakeetIdleReleaseMinutes() const;
    void setParakeetIdleReleaseMinutes(int minutes);

    // The usage-event device id; empty until the usage events store the one they make.
    QString analyticsDeviceId() const;
    void setAnalyticsDeviceId(const QString& id);

    // When the update feed was last read successfully, in milliseconds since 1970 (UTC); absent
    // until the first check, or when the stored value is not a number.
    std::optional<qint64> lastUpdateCheckMs() const;
    void setLastUpdateCheckMs(qint64 msSinceEpoch);

private:
    void write(const QString& key, const QVariant& value);

    std::unique_ptr<QSettings> m_settings;
};

} // namespace wispen
