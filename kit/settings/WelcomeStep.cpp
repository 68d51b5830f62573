#include "settings/WelcomeStep.h"

#include "config/Preferences.h"

namespace wispen::welcomeStep {

WelcomeStep fromRaw(int raw) {
    switch (raw) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        return static_cast<WelcomeStep>(raw);
    default:
        return WelcomeStep::HowItWorks;
    }
}

QString toString(WelcomeStep step) {
    switch (step) {
    case WelcomeStep::HowItWorks:
        return QStringLiteral("howItWorks");
    case WelcomeStep::Gateway:
        return QStringLiteral("gateway");
    case WelcomeStep::Permissions:
        return QStringLiteral("permissions");
    case WelcomeStep::SessionMode:
        return QStringLiteral("sessionMode");
    case WelcomeStep::TryDictation:
        return QStringLiteral("tryDictation");
    case WelcomeStep::TryScreenshot:
        return QStringLiteral("tryScreenshot");
    case WelcomeStep::Done:
        return QStringLiteral("done");
    }
    return QStringLiteral("howItWorks");
}

WelcomeStep persisted(Preferences& preferences) {
    // Each migration runs once, marks itself first, and reads what the one before left.
    const auto migrate = [&preferences](int version, auto change) {
        if (preferences.isOnboardingMigrated(version)) {
            return;
        }
        preferences.setOnboardingMigrated(version, true);
        change(preferences.onboardingStep());
    };
    migrate(2, [&](int s) {
        if (s > 1) {
            preferences.setOnboardingStep(s + 1);
        }
    });
    migrate(3, [&](int s) {
        if (preferences.hasOnboardingStep()) {
            preferences.setOnboardingStep(s + 1);
        }
    });
    migrate(4, [&](int s) {
        if (s >= 3 && s <= 5) {
            static constexpr int kMapped[] = {5, 3, 4};
            preferences.setOnboardingStep(kMapped[s - 3]);
        }
    });
    migrate(5, [&](int s) {
        if (s > 2) {
            preferences.setOnboardingStep(s + 1);
        }
    });
    migrate(6, [&](int s) {
        if (s >= 0 && s <= 2) {
            preferences.setOnboardingStep(s + 1);
        }
    });
    return fromRaw(preferences.onboardingStep());
}

void store(Preferences& preferences, WelcomeStep step) {
    preferences.setOnboardingStep(toRaw(step));
}

} // namespace wispen::welcomeStep
