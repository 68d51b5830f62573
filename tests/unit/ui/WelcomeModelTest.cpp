#include "welcome/WelcomeModel.h"

#include "Await.h"
#include "ManualClock.h"
#include "ScriptedSpeech.h"
#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "gateway/GatewayClient.h"
#include "identity/DeviceIdentity.h"
#include "session/SessionCoordinator.h"
#include "welcome/GatewaySetupModel.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wispen;
using namespace std::chrono_literals;
using wispen::test::awaitFor;
using wispen::test::ManualClock;
using wispen::test::spinUntil;
using wispen::test::ScriptedAudioInput;
using wispen::test::ScriptedSpeech;

namespace {

// The flow over a real session coordinator (scripted speech and microphone): what each step
// stores, when push-to-talk starts, and which dictations count on the try steps.
class WelcomeModelTest : public ::testing::Test {
protected:
    WelcomeModelTest() {
        // A manual send delay: a dictation stops in the editor, no gateway needed.
        QFile file(dir.path() + QStringLiteral("/config.json"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("voice"),
                                              QJsonObject{{QStringLiteral("sendDelay"), -1}}}})
                       .toJson());
    }

    std::unique_ptr<WelcomeModel> makeWelcome(WelcomeStep start) {
        WelcomeModel::PermissionProbe permissions{
            [this]() -> QCoro::Task<PermissionStatus> { co_return microphone; },
            [this] { return keyboard; },
            [] { return PermissionStatus::Granted; },
            [this]() -> QCoro::Task<PermissionStatus> { co_return microphone; },
            []() -> QCoro::Task<> { co_return; },
            []() -> QCoro::Task<> { co_return; },
            QStringLiteral("help"),
        };
        auto setup = std::make_unique<GatewaySetupModel>(
            clock, config, [](const GatewayConfig&) {}, [](const QString&) {});
        return std::make_unique<WelcomeModel>(
            WelcomeModel::Dependencies{clock,
                                       preferences,
                                       coordinator,
                                       analytics,
                                       nullptr,
                                       std::move(permissions),
                                       QStringLiteral("Right Super"),
                                       [this] { ++pushToTalkStarts; },
                                       [this] { ++completions; }},
            start,
            std::move(setup));
    }

    void dictate(const QString& words) {
        ASSERT_TRUE(awaitFor(coordinator.begin(false, false)));
        speech.setLive(words);
        ASSERT_TRUE(awaitFor(coordinator.end()));
    }

    QTemporaryDir dir;
    ManualClock clock;
    GatewayClient client{clock, DeviceIdentity::generate()};
    ConfigManager config{clock, dir.path(), dir.path()};
    Preferences preferences{dir.path() + QStringLiteral("/preferences.conf")};
    Analytics analytics{clock, QStringLiteral("device"), false};
    ScriptedSpeech speech;
    ScriptedAudioInput audio;
    SessionCoordinator coordinator{
        clock,
        client,
        config,
        preferences,
        analytics,
        speech,
        audio,
        DesktopContext{
            [](bool) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; },
            []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
            [](const QString&) {},
        }};
    PermissionStatus microphone = PermissionStatus::Granted;
    PermissionStatus keyboard = PermissionStatus::Denied;
    int pushToTalkStarts = 0;
    int completions = 0;
};

TEST_F(WelcomeModelTest, EveryStepIsStoredAndPushToTalkStartsPastThePermissions) {
    auto welcome = makeWelcome(WelcomeStep::HowItWorks);
    welcome->shown();
    ASSERT_TRUE(awaitFor(welcome->permissionsChecked()));

    welcome->getStarted();
    welcome->gatewayContinue();
    EXPECT_EQ(preferences.onboardingStep(), 2);
    EXPECT_EQ(pushToTalkStarts, 0);

    // Keyboard access missing: Continue does nothing until the user chooses key bindings.
    EXPECT_FALSE(welcome->requiredGranted());
    welcome->permissionsContinue();
    EXPECT_EQ(welcome->step(), WelcomeStep::Permissions);
    welcome->setUsesKeyBindings(true);
    welcome->permissionsContinue();
    EXPECT_EQ(preferences.onboardingStep(), 3);
    EXPECT_EQ(pushToTalkStarts, 1);

    // Choosing a card alone stores nothing; "Let's Try It" stores the mode.
    welcome->setStandaloneSelected(true);
    EXPECT_EQ(preferences.sessionMode(), QStringLiteral("main"));
    welcome->letsTryIt();
    EXPECT_EQ(preferences.sessionMode(), QStringLiteral("standalone"));
    EXPECT_EQ(preferences.onboardingStep(), 4);
    EXPECT_TRUE(coordinator.isOnboarding());
}

TEST_F(WelcomeModelTest, OnlyADictationThatGoesOnCountsAndTheFlowEndsOnce) {
    auto welcome = makeWelcome(WelcomeStep::TryDictation);
    welcome->shown();
    EXPECT_TRUE(coordinator.isOnboarding());

    // Cancelled while recording: back to idle, the step stays.
    ASSERT_TRUE(awaitFor(coordinator.begin(false, false)));
    ASSERT_TRUE(awaitFor(coordinator.cancel()));
    clock.advance(2s);
    EXPECT_EQ(welcome->step(), WelcomeStep::TryDictation);

    // One that reaches the editor moves on a second later.
    dictate(QStringLiteral("what did we talk about yesterday"));
    ASSERT_EQ(coordinator.phase(), SessionPhase::Editing);
    EXPECT_EQ(welcome->step(), WelcomeStep::TryDictation);
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return welcome->step() == WelcomeStep::TryScreenshot; }));
    EXPECT_EQ(preferences.onboardingStep(), 5);

    welcome->skipScreenshot();
    EXPECT_EQ(preferences.onboardingStep(), 7);
    welcome->finish();
    welcome->finish();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(coordinator.isOnboarding());
}

} // namespace
