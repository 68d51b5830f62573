#pragma once

#include <QString>

namespace wispen {

class Preferences;

// The steps of the first-run welcome flow, stored by their raw value under
// "wispen.onboardingStep". 6 belonged to a step that no longer exists.
enum class WelcomeStep {
    HowItWorks = 0,
    Gateway = 1,
    Permissions = 2,
    SessionMode = 3,
    TryDictation = 4,
    TryScreenshot = 5,
    Done = 7,
};

namespace welcomeStep {

// The step of a raw value; HowItWorks for any value that is not a step.
WelcomeStep fromRaw(int raw);
constexpr int toRaw(WelcomeStep step) {
    return static_cast<int>(step);
}
// "howItWorks", "gateway", … for logs.
QString toString(WelcomeStep step);

// Runs the one-time migrations of the stored step (from the layouts of earlier versions of the
// flow), then returns the stored step. On a first launch with nothing stored it stores and
// returns Gateway.
WelcomeStep persisted(Preferences& preferences);

// Stores `step` as the step to resume at.
void store(Preferences& preferences, WelcomeStep step);

} // namespace welcomeStep

} // namespace wispen
