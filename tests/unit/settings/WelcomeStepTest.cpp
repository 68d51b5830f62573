#include "settings/WelcomeStep.h"

#include "config/Preferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <optional>

using namespace wispen;

namespace {

struct MigrationCase {
    const char* name;
    std::optional<int> stored; // nothing stored when empty
    bool allMigrated;          // every migration flag already set
    int storedAfter;
    WelcomeStep expected;
};

class WelcomeStepTest : public ::testing::TestWithParam<MigrationCase> {
protected:
    QTemporaryDir dir;
    Preferences preferences{dir.path() + QStringLiteral("/preferences.conf")};
};

TEST_P(WelcomeStepTest, MigratesTheStoredStepOnce) {
    const MigrationCase& c = GetParam();
    if (c.stored) {
        preferences.setOnboardingStep(*c.stored);
    }
    if (c.allMigrated) {
        for (int version = 2; version <= 6; ++version) {
            preferences.setOnboardingMigrated(version, true);
        }
    }

    EXPECT_EQ(welcomeStep::persisted(preferences), c.expected);
    EXPECT_EQ(preferences.onboardingStep(), c.storedAfter);
    for (int version = 2; version <= 6; ++version) {
        EXPECT_TRUE(preferences.isOnboardingMigrated(version)) << version;
    }

    // A second launch changes nothing.
    EXPECT_EQ(welcomeStep::persisted(preferences), c.expected);
    EXPECT_EQ(preferences.onboardingStep(), c.storedAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         WelcomeStepTest,
                         ::testing::Values(
                             // Nothing stored: only the last migration acts (0 → 1).
                             MigrationCase{
                                 "FirstLaunch", std::nullopt, false, 1, WelcomeStep::Gateway},
                             // 3 → 4 (V2) → 5 (V3) → 4 (V4) → 5 (V5) → left alone (V6).
                             MigrationCase{"OldStepThree", 3, false, 5, WelcomeStep::TryScreenshot},
                             // A stored 0 is a stored value: V3 adds one, V6 adds one more.
                             MigrationCase{"StoredZero", 0, false, 2, WelcomeStep::Permissions},
                             MigrationCase{"Done", 7, true, 7, WelcomeStep::Done},
                             MigrationCase{"RetiredSix", 6, true, 6, WelcomeStep::HowItWorks},
                             MigrationCase{"Unknown", 42, true, 42, WelcomeStep::HowItWorks}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
