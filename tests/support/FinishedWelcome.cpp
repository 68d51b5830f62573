#include "FinishedWelcome.h"

#include "config/Preferences.h"
#include "settings/WelcomeStep.h"

#include <QDir>

namespace wispen::test {

void writeFinishedWelcome(const QString& configDir) {
    QDir().mkpath(configDir);
    Preferences preferences(configDir + QStringLiteral("/preferences.conf"));
    for (int version = 2; version <= 6; ++version) {
        preferences.setOnboardingMigrated(version, true);
    }
    welcomeStep::store(preferences, WelcomeStep::Done);
}

} // namespace wispen::test
