#include "session/SessionCoordinator.h"

#include "Await.h"
#include "LocalHttpServer.h"
#include "ManualClock.h"
#include "ScriptedGateway.h"
#include "ScriptedSpeech.h"
#include "analytics/Analytics.h"
#include "config/ConfigManager.h"
#include "config/Preferences.h"
#include "gateway/GatewayClient.h"
#include "identity/DeviceIdentity.h"
#include "session/SessionCommandQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LocalHttpServer;
using wispen::test::ManualClock;
using wispen::test::ScriptedAudioInput;
using wispen::test::ScriptedGateway;
using wispen::test::ScriptedSpeech;
using wispen::test::spinUntil;

namespace {

// Runs `task` without waiting for it; the flag turns true when it has finished.
std::shared_ptr<bool> launch(QCoro::Task<> task) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> inner, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        co_await std::move(inner);
        *flag = true;
    }(std::move(task), done);
    return done;
}

QJsonObject agentProfile(const QString& sessionKey, const QStringList& triggers = {}) {
    return {{QStringLiteral("sessionKey"), sessionKey},
            {QStringLiteral("trigger"), QJsonArray::fromStringList(triggers)}};
}

class SessionCoordinatorTest : public ::testing::Test {
protected:
    SessionCoordinatorTest() {
        QObject::connect(&coordinator, &SessionCoordinator::phaseChanged, [this] {
            phases << toString(coordinator.phase());
        });
        QObject::connect(&coordinator, &SessionCoordinator::countdownChanged, [this] {
            countdowns << coordinator.countdown().value_or(-1);
        });
        analytics.setBaseUrl(events.baseUrl());
    }

    // Writes config.json; `sendDelay` and `agents` are what the tests vary most.
    void writeConfig(double sendDelay, QJsonObject agents = {}, QJsonObject extra = {}) {
        if (agents.isEmpty()) {
            agents = {{QStringLiteral("default"), agentProfile(QStringLiteral("main"))}};
        }
        QJsonObject root{
            {QStringLiteral("gateway"),
             QJsonObject{{QStringLiteral("url"), gateway.url()}, {QStringLiteral("token"), "t"}}},
            {QStringLiteral("voice"),
             QJsonObject{{QStringLiteral("locale"), "en-US"},
                         {QStringLiteral("sendDelay"), sendDelay},
                         {QStringLiteral("engine"), "auto"}}},
            {QStringLiteral("agents"), agents},
        };
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            root.insert(it.key(), it.value());
        }
        QFile file(dir.path() + QStringLiteral("/config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(root).toJson());
        file.close();
        config.invalidate();
    }

    void connectGateway(int protocol = 4) {
        gateway.protocol = protocol;
        client.connect(GatewayConfig{gateway.url(), QStringLiteral("t")});
        ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::connected(); }));
    }

    // One key press: down, the words recognised, up. Returns the finished flag of end().
    std::shared_ptr<bool> dictate(const QString& words, bool shift = false, bool control = false) {
        EXPECT_TRUE(awaitFor(coordinator.begin(shift, control)));
        speech.setLive(words);
        return launch(coordinator.end());
    }

    // Answers the n-th "agent" request with a run id and its wait (the n-th, or the `waitN`-th
    // when the two counts differ) with `reply`; the request.
    QJsonObject answerAgent(int n, const QString& reply, int waitN = 0) {
        const auto request = gateway.waitForRequest(QStringLiteral("agent"), n);
        EXPECT_TRUE(request.has_value());
        if (!request) {
            return {};
        }
        const QString runId = QStringLiteral("run-%1").arg(n);
        gateway.reply(request->value(QStringLiteral("id")).toString(),
                      {{QStringLiteral("runId"), runId}, {QStringLiteral("status"), "accepted"}});
        const auto wait = gateway.waitForRequest(QStringLiteral("agent.wait"), waitN ? waitN : n);
        EXPECT_TRUE(wait.has_value());
        if (wait) {
            gateway.reply(wait->value(QStringLiteral("id")).toString(),
                          {{QStringLiteral("runId"), runId},
                           {QStringLiteral("status"), "ok"},
                           {QStringLiteral("summary"), reply}});
        }
        return request->value(QStringLiteral("params")).toObject();
    }

    void answerHistory(int n, const QJsonArray& messages) {
        const auto request = gateway.waitForRequest(QStringLiteral("chat.history"), n);
        ASSERT_TRUE(request.has_value());
        gateway.reply(request->value(QStringLiteral("id")).toString(),
                      {{QStringLiteral("messages"), messages}});
    }

    int agentRequests() const { return gateway.requests(QStringLiteral("agent")).size(); }

    // The usage events posted so far, after a flush.
    QList<QJsonObject> postedEvents() {
        EXPECT_TRUE(awaitFor(analytics.flush()));
        QList<QJsonObject> all;
        for (const auto& request : events.requests()) {
            for (const auto& event : QJsonDocument::fromJson(request.body)
                                         .object()
                                         .value(QStringLiteral("events"))
                                         .toArray()) {
                all << event.toObject();
            }
        }
        return all;
    }

    DesktopContext desktop() {
        return DesktopContext{
            [this](bool activeWindowOnly) -> QCoro::Task<std::optional<QByteArray>> {
                screenshotRequests << activeWindowOnly;
                // A copy: QCoro moves from an lvalue given to co_return.
                co_return std::optional<QByteArray>(screenshot);
            },
            [this]() -> QCoro::Task<std::optional<QString>> {
                co_return std::optional<QString>(browserURL);
            },
            [this](const QString& name) { sounds << name; },
        };
    }

    QTemporaryDir dir;
    ManualClock clock;
    ScriptedGateway gateway;
    GatewayClient client{clock, DeviceIdentity::generate()};
    ConfigManager config{clock, dir.path(), dir.path()};
    Preferences preferences{dir.path() + QStringLiteral("/preferences.conf")};
    LocalHttpServer events;
    Analytics analytics{clock, QStringLiteral("device"), true};
    ScriptedSpeech speech;
    ScriptedAudioInput audio;
    QList<bool> screenshotRequests;
    std::optional<QByteArray> screenshot;
    std::optional<QString> browserURL;
    QStringList sounds;
    SessionCoordinator coordinator{
        clock, client, config, preferences, analytics, speech, audio, desktop()};
    QStringList phases;
    QList<int> countdowns;
};

} // namespace

TEST_F(SessionCoordinatorTest, ADictationWithNoDelayGoesStraightToTheAgentAndItsReplyLands) {
    writeConfig(0);
    connectGateway();
    const auto done = dictate(QStringLiteral("hello"));
    const QJsonObject params = answerAgent(1, QStringLiteral("Hi there"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    EXPECT_EQ(phases,
              (QStringList{"recording", "finalizing", "sending", "waitingResponse", "done"}));
    EXPECT_EQ(coordinator.responseState(), ResponseState::received(QStringLiteral("Hi there")));
    EXPECT_EQ(coordinator.sentTranscript(), QStringLiteral("hello"));
    EXPECT_TRUE(coordinator.isOverlayVisible());
    EXPECT_TRUE(coordinator.sendStartDate().has_value());
    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT]]\nhello"));
    EXPECT_EQ(params.value(QStringLiteral("sessionKey")).toString(), QStringLiteral("main"));
    EXPECT_EQ(params.value(QStringLiteral("extraSystemPrompt")).toString(),
              AppConfig::voiceContextPrompt());
    EXPECT_FALSE(params.contains(QStringLiteral("attachments")));
    EXPECT_EQ(sounds, QStringList{QStringLiteral("Glass")});
    EXPECT_EQ(audio.starts, 1);
    EXPECT_GE(audio.stops, 1);
    EXPECT_GE(speech.stops, 1);

    const auto posted = postedEvents();
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted[0].value(QStringLiteral("name")).toString(),
              QStringLiteral("app.session.start"));
    EXPECT_EQ(posted[0].value(QStringLiteral("properties")).toObject(),
              (QJsonObject{{QStringLiteral("agent"), "default"}}));
    EXPECT_EQ(posted[1].value(QStringLiteral("name")).toString(),
              QStringLiteral("app.session.complete"));
    EXPECT_EQ(posted[1].value(QStringLiteral("properties")).toObject().value("had_response"),
              QStringLiteral("true"));
}

TEST_F(SessionCoordinatorTest, NothingIsSentForSilenceOrACancelPhrase) {
    writeConfig(0);
    connectGateway();
    const QString rows[] = {QStringLiteral("  \n "),
                            QStringLiteral("Cancel."),
                            QStringLiteral("forget it"),
                            QStringLiteral("Never mind!")};
    for (const QString& words : rows) {
        SCOPED_TRACE(words.toStdString());
        const auto done = dictate(words);
        ASSERT_TRUE(spinUntil([&] { return *done; }));
        EXPECT_EQ(coordinator.phase(), SessionPhase::Idle);
        EXPECT_FALSE(coordinator.isOverlayVisible());
        EXPECT_FALSE(coordinator.sentTranscript().has_value());
    }
    const auto done = dictate(QStringLiteral("cancel the meeting"));
    const QJsonObject params = answerAgent(1, QStringLiteral("ok"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(agentRequests(), 1);
    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT]]\ncancel the meeting"));
}

TEST_F(SessionCoordinatorTest, APositiveDelayCountsDownThenSends) {
    writeConfig(5);
    connectGateway();
    const auto done = dictate(QStringLiteral("hello"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(coordinator.phase(), SessionPhase::Editing);
    EXPECT_EQ(coordinator.countdownTotal(), 5);

    clock.advance(4s);
    EXPECT_EQ(coordinator.countdown(), 1);
    EXPECT_EQ(agentRequests(), 0);
    clock.advance(1s);
    answerAgent(1, QStringLiteral("done"));
    ASSERT_TRUE(spinUntil([&] { return coordinator.phase() == SessionPhase::Done; }));
    EXPECT_EQ(countdowns, (QList<int>{5, 4, 3, 2, 1, -1}));
    EXPECT_EQ(
        phases,
        (QStringList{"recording", "finalizing", "editing", "sending", "waitingResponse", "done"}));
}

TEST_F(SessionCoordinatorTest, AFractionalDelayEditsForAnInstantAndANegativeOneWaitsForConfirm) {
    connectGateway();
    {
        SCOPED_TRACE("0.5 s");
        writeConfig(0.5);
        const auto done = dictate(QStringLiteral("half"));
        answerAgent(1, QStringLiteral("ok"));
        ASSERT_TRUE(spinUntil([&] { return coordinator.phase() == SessionPhase::Done; }));
        EXPECT_TRUE(phases.contains(QStringLiteral("editing")));
        EXPECT_EQ(coordinator.countdownTotal(), 0);
    }
    {
        SCOPED_TRACE("-1 s");
        writeConfig(-1);
        clock.advance(31s); // past the configuration cache
        const auto done = dictate(QStringLiteral("wait for me"));
        ASSERT_TRUE(spinUntil([&] { return *done; }));
        EXPECT_EQ(coordinator.phase(), SessionPhase::Editing);
        EXPECT_FALSE(coordinator.countdown().has_value());
        clock.advance(60s);
        QCoreApplication::processEvents();
        EXPECT_EQ(agentRequests(), 1);

        coordinator.pauseCountdown();
        const auto confirmed = launch(coordinator.confirmSend());
        answerAgent(2, QStringLiteral("ok"));
        ASSERT_TRUE(spinUntil([&] { return *confirmed; }));
        EXPECT_EQ(coordinator.phase(), SessionPhase::Done);
    }
    // Outside editing both do nothing.
    const QStringList before = phases;
    coordinator.pauseCountdown();
    EXPECT_TRUE(awaitFor(coordinator.confirmSend()));
    EXPECT_EQ(phases, before);
    EXPECT_EQ(agentRequests(), 2);
}

TEST_F(SessionCoordinatorTest, SelectNextAgentCyclesThroughTheSortedNames) {
    const QJsonObject three{{QStringLiteral("b"), agentProfile("b")},
                            {QStringLiteral("c"), agentProfile("c")},
                            {QStringLiteral("a"), agentProfile("a")}};
    const struct {
        const char* name;
        QJsonObject agents;
        QString spoken;
        QString expected;
    } rows[] = {
        {"after the last comes the first", three, QStringLiteral("ccc hello"), QStringLiteral("a")},
        {"default is not configured", three, QStringLiteral("hello"), QStringLiteral("a")},
        {"one agent: nothing changes",
         {{QStringLiteral("solo"), agentProfile("solo")}},
         QStringLiteral("hello"),
         QStringLiteral("default")},
    };
    connectGateway();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QJsonObject agents = row.agents;
        if (agents.contains(QStringLiteral("c"))) {
            agents[QStringLiteral("c")] = agentProfile("c", {QStringLiteral("ccc")});
        }
        writeConfig(-1, agents);
        const auto done = dictate(row.spoken);
        ASSERT_TRUE(spinUntil([&] { return *done; }));
        coordinator.selectNextAgent();
        EXPECT_EQ(coordinator.resolvedAgentName(), row.expected);
        EXPECT_EQ(coordinator.phase(), SessionPhase::Editing);
    }
}

TEST_F(SessionCoordinatorTest, TheLongestSpokenTriggerChoosesTheAgentAndIsTakenOff) {
    writeConfig(0,
                {{QStringLiteral("ops"), agentProfile("ops-key", {QStringLiteral("ops")})},
                 {QStringLiteral("team"), agentProfile("team-key", {QStringLiteral("ops team")})}});
    connectGateway();
    const auto done = dictate(QStringLiteral("Ops team, restart the build"));
    const QJsonObject params = answerAgent(1, QStringLiteral("ok"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(coordinator.resolvedAgentName(), QStringLiteral("team"));
    EXPECT_EQ(params.value(QStringLiteral("sessionKey")).toString(), QStringLiteral("team-key"));
    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT]]\nrestart the build"));
}

TEST_F(SessionCoordinatorTest,
       ControlAloneStartsANewConversationShiftControlKeepsItAndTakesTheScreen) {
    writeConfig(0);
    connectGateway();
    auto done = dictate(QStringLiteral("first"));
    answerAgent(1, QStringLiteral("one"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    screenshot = QByteArray("jpeg");
    done = dictate(QStringLiteral("second"), true, true);
    ASSERT_EQ(coordinator.history().size(), 1);
    EXPECT_EQ(coordinator.history().first().responseText, QStringLiteral("one"));
    EXPECT_EQ(screenshotRequests, QList<bool>{false});
    EXPECT_FALSE(coordinator.screenshotActiveWindow());
    const QJsonObject params = answerAgent(2, QStringLiteral("two"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(
        params.value(QStringLiteral("message")).toString(),
        QStringLiteral("[[TRANSCRIPT screenshot=fullScreen activeWindowBorder=blue]]\nsecond"));

    EXPECT_TRUE(awaitFor(coordinator.begin(false, true)));
    EXPECT_TRUE(coordinator.history().isEmpty());
    EXPECT_EQ(screenshotRequests.size(), 1);
}

TEST_F(SessionCoordinatorTest, StandaloneModeKeepsOneGeneratedKeyUntilTheConversationResets) {
    writeConfig(0);
    connectGateway();
    coordinator.setSessionMode(SessionMode::Standalone);
    QStringList keys;
    const auto send = [&](bool control) {
        const auto done = dictate(QStringLiteral("hi"), false, control);
        keys << answerAgent(keys.size() + 1, QStringLiteral("ok"))
                    .value(QStringLiteral("sessionKey"))
                    .toString();
        ASSERT_TRUE(spinUntil([&] { return *done; }));
    };
    send(false);
    send(false);
    send(true);
    coordinator.setSessionMode(SessionMode::Standalone);
    send(false);

    ASSERT_EQ(keys.size(), 4);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^wispen-main-[0-9a-f]{8}$")).match(keys[0]).hasMatch())
        << keys[0].toStdString();
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[2], keys[3]);
    // Standalone conversations are the app's own: no history is fetched for them.
    EXPECT_TRUE(gateway.requests(QStringLiteral("chat.history")).isEmpty());
}

TEST_F(SessionCoordinatorTest, DismissingWhileWaitingKeepsTheExchangeAndTheReplyStillLands) {
    writeConfig(0);
    connectGateway();
    const auto done = dictate(QStringLiteral("hello"));
    const auto request = gateway.waitForRequest(QStringLiteral("agent"));
    ASSERT_TRUE(request);
    gateway.reply(request->value(QStringLiteral("id")).toString(),
                  {{QStringLiteral("runId"), "r"}});
    const auto wait = gateway.waitForRequest(QStringLiteral("agent.wait"));
    ASSERT_TRUE(wait);
    EXPECT_EQ(coordinator.phase(), SessionPhase::WaitingResponse);

    coordinator.dismissOverlay();
    EXPECT_FALSE(coordinator.isOverlayVisible());
    EXPECT_EQ(coordinator.sentTranscript(), QStringLiteral("hello"));
    EXPECT_EQ(coordinator.responseState(), ResponseState::waiting());

    gateway.reply(wait->value(QStringLiteral("id")).toString(),
                  {{QStringLiteral("status"), "ok"}, {QStringLiteral("summary"), "late"}});
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(coordinator.phase(), SessionPhase::Done);
    EXPECT_EQ(coordinator.responseState(), ResponseState::received(QStringLiteral("late")));
}

TEST_F(SessionCoordinatorTest, AReplyToAnEarlierExchangeGoesIntoHistoryNotIntoTheNewDictation) {
    writeConfig(0);
    connectGateway();
    const auto first = dictate(QStringLiteral("first"));
    const auto request = gateway.waitForRequest(QStringLiteral("agent"));
    ASSERT_TRUE(request);
    gateway.reply(request->value(QStringLiteral("id")).toString(),
                  {{QStringLiteral("runId"), "r"}});
    const auto wait = gateway.waitForRequest(QStringLiteral("agent.wait"));
    ASSERT_TRUE(wait);

    // The key goes down again while the first reply is awaited.
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    ASSERT_EQ(coordinator.history().size(), 1);
    EXPECT_EQ(coordinator.history().first().responseText, QString());
    EXPECT_FALSE(coordinator.sentTranscript().has_value());

    gateway.reply(wait->value(QStringLiteral("id")).toString(),
                  {{QStringLiteral("status"), "ok"}, {QStringLiteral("summary"), "first reply"}});
    ASSERT_TRUE(spinUntil([&] { return *first; }));
    EXPECT_EQ(coordinator.phase(), SessionPhase::Recording);
    EXPECT_EQ(coordinator.responseState(), ResponseState::idle());
    EXPECT_EQ(coordinator.history().first().responseText, QStringLiteral("first reply"));

    // The new dictation carries on as if nothing had happened.
    speech.setLive(QStringLiteral("second"));
    const auto second = launch(coordinator.end());
    answerAgent(2, QStringLiteral("second reply"));
    ASSERT_TRUE(spinUntil([&] { return *second; }));
    EXPECT_EQ(coordinator.responseState(), ResponseState::received(QStringLiteral("second reply")));
}

TEST_F(SessionCoordinatorTest, ShiftSendsTheScreenshotAndPageAndProtocolThreeEchoesThem) {
    writeConfig(0);
    connectGateway(3);
    screenshot = QByteArray("\xff\xd8jpeg", 6);
    browserURL = QStringLiteral("https://example.com/page");
    const auto done = dictate(QStringLiteral("look"), true, false);
    EXPECT_EQ(screenshotRequests, QList<bool>{true});
    const QJsonObject params = answerAgent(1, QStringLiteral("seen"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT url=\"https://example.com/page\" "
                             "screenshot=activeWindow]]\nlook"));
    EXPECT_EQ(params.value(QStringLiteral("echoMessage")).toString(),
              QStringLiteral("look\nhttps://example.com/page"));
    EXPECT_EQ(params.value(QStringLiteral("attachments")).toArray(),
              (QJsonArray{QJsonObject{
                  {QStringLiteral("fileName"), "screenshot.jpg"},
                  {QStringLiteral("mimeType"), "image/jpeg"},
                  {QStringLiteral("content"), QString::fromLatin1(screenshot->toBase64())}}}));
    ASSERT_EQ(coordinator.history().size(), 0);
    EXPECT_EQ(coordinator.screenshotBase64(), QString::fromLatin1(screenshot->toBase64()));
}

TEST_F(SessionCoordinatorTest, OnboardingEditedTextAndNoVoiceContextShapeTheRequest) {
    writeConfig(-1, {}, {{QStringLiteral("injectVoiceContext"), false}});
    connectGateway(3);
    coordinator.setOnboarding(true);
    const auto done = dictate(QStringLiteral("recognised words"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    coordinator.setEditedTranscript(QStringLiteral("edited words"));
    const auto sent = launch(coordinator.confirmSend());
    const QJsonObject params = answerAgent(1, QStringLiteral("ok"));
    ASSERT_TRUE(spinUntil([&] { return *sent; }));

    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT]]\nedited words"));
    EXPECT_EQ(params.value(QStringLiteral("sessionKey")).toString(), QStringLiteral("onboarding"));
    EXPECT_EQ(params.value(QStringLiteral("deliver")), QJsonValue(false));
    EXPECT_EQ(params.value(QStringLiteral("echo")), QJsonValue(false));
    EXPECT_FALSE(params.contains(QStringLiteral("extraSystemPrompt")));
    // The welcome flow's test dictation does not read the agent's history.
    EXPECT_TRUE(gateway.requests(QStringLiteral("chat.history")).isEmpty());
}

TEST_F(SessionCoordinatorTest, AGatewayErrorEndsInDoneWithItsTextAndNoResponse) {
    writeConfig(0);
    connectGateway();
    const auto done = dictate(QStringLiteral("hello"));
    const auto request = gateway.waitForRequest(QStringLiteral("agent"));
    ASSERT_TRUE(request);
    gateway.sendEvent(
        QStringLiteral("agent"),
        {{QStringLiteral("stream"), "tool"},
         {QStringLiteral("data"),
          QJsonObject{{QStringLiteral("phase"), "start"},
                      {QStringLiteral("name"), "read"},
                      {QStringLiteral("args"),
                       QJsonObject{{QStringLiteral("file_path"), "/a/b/c/d.txt"}}}}}});
    gateway.sendEvent(QStringLiteral("agent"),
                      {{QStringLiteral("stream"), "tool"},
                       {QStringLiteral("data"),
                        QJsonObject{{QStringLiteral("phase"), "result"},
                                    {QStringLiteral("name"), "read"},
                                    {QStringLiteral("isError"), true}}}});
    gateway.sendEvent(QStringLiteral("agent"),
                      {{QStringLiteral("stream"), "assistant"},
                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("text"), "Let me"}}}});
    ASSERT_TRUE(spinUntil([&] { return coordinator.progressSteps().size() == 2; }));
    ASSERT_TRUE(
        spinUntil([&] { return coordinator.streamingReply() == QStringLiteral("Let me"); }));
    gateway.replyError(request->value(QStringLiteral("id")).toString(),
                       QStringLiteral("UNAVAILABLE"),
                       QStringLiteral("model down"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    EXPECT_EQ(coordinator.phase(), SessionPhase::Done);
    EXPECT_EQ(coordinator.streamingReply(), QString()) << "the partial reply outlived the outcome";
    EXPECT_EQ(coordinator.responseState().kind, ResponseState::Kind::Error);
    EXPECT_TRUE(coordinator.responseState().text.contains(QStringLiteral("model down")))
        << coordinator.responseState().text.toStdString();
    EXPECT_EQ(coordinator.progressSteps(),
              (QList<ToolStep>{{QStringLiteral("Read"), QStringLiteral("c/d.txt"), false},
                               {QStringLiteral("Read"), QString(), true}}));
    const auto posted = postedEvents();
    ASSERT_FALSE(posted.isEmpty());
    EXPECT_EQ(posted.last().value(QStringLiteral("properties")).toObject().value("had_response"),
              QStringLiteral("false"));
}

TEST_F(SessionCoordinatorTest, KeyDownProblemsAreWarningsThatNeverStopTheMachine) {
    writeConfig(0);
    connectGateway();
    {
        SCOPED_TRACE("microphone refused");
        audio.authorized = false;
        EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
        EXPECT_EQ(coordinator.warning(), SessionCoordinator::kMicrophoneWarning);
        EXPECT_TRUE(coordinator.isOverlayVisible());
        EXPECT_EQ(coordinator.phase(), SessionPhase::Recording);
        EXPECT_EQ(speech.starts, 0);
        EXPECT_TRUE(awaitFor(coordinator.end()));
        EXPECT_EQ(coordinator.phase(), SessionPhase::Idle);
        EXPECT_FALSE(coordinator.isOverlayVisible());
        audio.authorized = true;
    }
    {
        SCOPED_TRACE("no screenshot, then the recogniser fails");
        speech.startSucceeds = false;
        EXPECT_TRUE(awaitFor(coordinator.begin(true, false)));
        EXPECT_EQ(coordinator.warning(), SessionCoordinator::kTranscriptionWarning);
        EXPECT_EQ(audio.starts, 0);
        speech.startSucceeds = true;
    }
    {
        SCOPED_TRACE("the recorder fails");
        audio.startError = Error{QStringLiteral("no audio server"), 1};
        EXPECT_TRUE(awaitFor(coordinator.begin(true, false)));
        EXPECT_EQ(coordinator.warning(),
                  QStringLiteral("Failed to start recording: no audio server"));
        audio.startError.reset();
    }
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    EXPECT_FALSE(coordinator.warning().has_value());
}

TEST_F(SessionCoordinatorTest, HistoryIsFetchedOnceAndAFailedFetchIsNotRetried) {
    writeConfig(0);
    connectGateway();
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    EXPECT_TRUE(coordinator.isLoadingHistory());
    const auto request = gateway.waitForRequest(QStringLiteral("chat.history"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value(QStringLiteral("params")).toObject().value("limit").toInt(), 40);
    gateway.replyError(request->value(QStringLiteral("id")).toString(),
                       QStringLiteral("UNAVAILABLE"),
                       QStringLiteral("busy"));
    ASSERT_TRUE(spinUntil([&] { return coordinator.historyLoaded(); }));
    EXPECT_FALSE(coordinator.isLoadingHistory());

    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    EXPECT_EQ(gateway.requests(QStringLiteral("chat.history")).size(), 1);

    // A new conversation fetches again, and the turns come in front.
    EXPECT_TRUE(awaitFor(coordinator.begin(false, true)));
    answerHistory(2,
                  {QJsonObject{{QStringLiteral("role"), "user"},
                               {QStringLiteral("content"), "[[TRANSCRIPT]]\nearlier"},
                               {QStringLiteral("timestamp"), 1'699'999'990'000.0}},
                   QJsonObject{{QStringLiteral("role"), "assistant"},
                               {QStringLiteral("content"),
                                QJsonArray{QJsonObject{{QStringLiteral("type"), "text"},
                                                       {QStringLiteral("text"), "answer"}}}}}});
    ASSERT_TRUE(spinUntil([&] { return coordinator.historyLoaded(); }));
    ASSERT_EQ(coordinator.history().size(), 1);
    EXPECT_EQ(coordinator.history().first().userText, QStringLiteral("earlier"));
    EXPECT_EQ(coordinator.history().first().responseText, QStringLiteral("answer"));
}

TEST_F(SessionCoordinatorTest, OldTurnsArePrunedAtKeyDown) {
    writeConfig(0);
    connectGateway();
    const auto done = dictate(QStringLiteral("old"));
    answerAgent(1, QStringLiteral("ok"));
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    ASSERT_EQ(coordinator.history().size(), 1);
    clock.advance(16min);
    EXPECT_TRUE(awaitFor(coordinator.begin(false, false)));
    EXPECT_TRUE(coordinator.history().isEmpty());
}

// ---- a connection lost while sending --------------------------------------------------------

namespace {

QString keyOf(const QJsonObject& request) {
    return request.value(QStringLiteral("params"))
        .toObject()
        .value(QStringLiteral("idempotencyKey"))
        .toString();
}

} // namespace

TEST_F(SessionCoordinatorTest, AMessageCutOffByADropGoesAgainUnderItsKeyOnceTheGatewayIsBack) {
    // Where the connection ends: after the request was written and before its answer; after the
    // gateway accepted it, while its outcome was awaited; before it was written at all (the
    // connection was already gone when the dictation ended).
    enum class Drop { BeforeTheAnswer, WhileWaiting, BeforeTheSend };
    const struct {
        const char* name;
        Drop drop;
        int agentRequests; // what the gateway receives in all
    } rows[] = {
        {"before the answer", Drop::BeforeTheAnswer, 2},
        {"while waiting for the run", Drop::WhileWaiting, 2},
        {"before the send", Drop::BeforeTheSend, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        ScriptedGateway gateway;
        GatewayClient client{clock, DeviceIdentity::generate()};
        SessionCoordinator coordinator{
            clock, client, config, preferences, analytics, speech, audio, desktop()};
        writeConfig(0,
                    {},
                    {{QStringLiteral("gateway"),
                      QJsonObject{{QStringLiteral("url"), gateway.url()},
                                  {QStringLiteral("token"), "t"}}}});
        client.connect(GatewayConfig{gateway.url(), QStringLiteral("t")});
        ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::connected(); }));
        QStringList seen;
        QObject::connect(&coordinator, &SessionCoordinator::phaseChanged, [&] {
            seen << toString(coordinator.phase());
        });

        if (row.drop == Drop::BeforeTheSend) {
            gateway.closeClient();
            ASSERT_TRUE(
                spinUntil([&] { return client.state() == ConnectionState::disconnected(); }));
        }
        ASSERT_TRUE(awaitFor(coordinator.begin(false, false)));
        speech.setLive(QStringLiteral("hello"));
        const auto done = launch(coordinator.end());

        if (row.drop == Drop::BeforeTheSend) {
            ASSERT_TRUE(spinUntil([&] { return coordinator.phase() == SessionPhase::Sending; }));
        } else {
            const auto first = gateway.waitForRequest(QStringLiteral("agent"));
            ASSERT_TRUE(first);
            if (row.drop == Drop::WhileWaiting) {
                gateway.reply(first->value(QStringLiteral("id")).toString(),
                              {{QStringLiteral("runId"), keyOf(*first)},
                               {QStringLiteral("status"), "accepted"}});
                ASSERT_TRUE(gateway.waitForRequest(QStringLiteral("agent.wait")));
            }
            gateway.closeClient();
        }
        // The reconnection comes after its one-second back-off.
        spinUntil([] { return false; }, 50ms);
        EXPECT_EQ(coordinator.phase(),
                  row.drop == Drop::WhileWaiting ? SessionPhase::WaitingResponse
                                                 : SessionPhase::Sending);
        clock.advance(1s);

        const auto last = gateway.waitForRequest(QStringLiteral("agent"), row.agentRequests);
        ASSERT_TRUE(last);
        const QList<QJsonObject> sent = gateway.requests(QStringLiteral("agent"));
        ASSERT_EQ(sent.size(), row.agentRequests);
        EXPECT_EQ(gateway.received().last().connection, 2) << "sent on the new connection";
        for (const auto& request : sent) {
            EXPECT_EQ(keyOf(request), keyOf(sent.first()));
            EXPECT_EQ(request.value(QStringLiteral("params")).toObject().value("message"),
                      QStringLiteral("[[TRANSCRIPT]]\nhello"));
        }
        gateway.reply(
            last->value(QStringLiteral("id")).toString(),
            {{QStringLiteral("runId"), keyOf(*last)}, {QStringLiteral("status"), "accepted"}});
        const auto wait = gateway.waitForRequest(QStringLiteral("agent.wait"),
                                                 row.drop == Drop::WhileWaiting ? 2 : 1);
        ASSERT_TRUE(wait);
        gateway.reply(wait->value(QStringLiteral("id")).toString(),
                      {{QStringLiteral("status"), "ok"}, {QStringLiteral("summary"), "Hi"}});
        ASSERT_TRUE(spinUntil([&] { return *done; }));

        EXPECT_EQ(seen,
                  (QStringList{"recording", "finalizing", "sending", "waitingResponse", "done"}));
        EXPECT_EQ(coordinator.responseState(), ResponseState::received(QStringLiteral("Hi")));
        EXPECT_EQ(coordinator.sentTranscript(), QStringLiteral("hello"));
        EXPECT_FALSE(coordinator.unsentTranscript().has_value());
    }
}

TEST_F(SessionCoordinatorTest, AMessageWhoseGatewayStaysAwayIsKeptAndResentByHand) {
    writeConfig(0);
    connectGateway();
    QStringList unsentChanges;
    QObject::connect(&coordinator, &SessionCoordinator::unsentTranscriptChanged, [&] {
        unsentChanges << coordinator.unsentTranscript().value_or(QStringLiteral("(none)"));
    });
    const auto done = dictate(QStringLiteral("hello"));
    const auto first = gateway.waitForRequest(QStringLiteral("agent"));
    ASSERT_TRUE(first);
    // The gateway goes away; the next connections open but their handshakes are never answered.
    gateway.handshakeResponder = ScriptedGateway::HandshakeResponder{};
    gateway.closeClient();
    ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::disconnected(); }));
    clock.advance(1s);
    ASSERT_TRUE(gateway.waitForConnections(2));
    clock.advance(SessionCoordinator::kReconnectWait - 1s);
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(*done) << "gave up before the wait was over";
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    EXPECT_EQ(coordinator.phase(), SessionPhase::Done);
    EXPECT_EQ(coordinator.responseState(), ResponseState::error(SessionCoordinator::kNotSentError));
    EXPECT_EQ(coordinator.sentTranscript(), QStringLiteral("hello"));
    EXPECT_EQ(coordinator.unsentTranscript(), QStringLiteral("hello"));
    EXPECT_EQ(postedEvents().last().value("properties").toObject().value("had_response"),
              QStringLiteral("false"));

    // The gateway is back; a dictation goes first, and only then the kept message.
    gateway.handshakeResponder.reset();
    client.connect(GatewayConfig{gateway.url(), QStringLiteral("t")});
    ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::connected(); }));
    const auto second = dictate(QStringLiteral("second"));
    answerAgent(2, QStringLiteral("second reply"), 1);
    ASSERT_TRUE(spinUntil([&] { return *second; }));
    EXPECT_EQ(coordinator.unsentTranscript(), QStringLiteral("hello")) << "a new send keeps it";
    ASSERT_EQ(coordinator.history().size(), 1);
    EXPECT_EQ(coordinator.history().first().userText, QStringLiteral("hello"));

    // As `wispen ptt resend` asks for it.
    SessionCommandQueue commands([&]() -> SessionCoordinator& { return coordinator; });
    commands.post(SessionCommand::Resend);
    const QJsonObject params = answerAgent(3, QStringLiteral("Hi"), 2);
    ASSERT_TRUE(spinUntil([&] { return coordinator.phase() == SessionPhase::Done; }));
    EXPECT_EQ(params.value(QStringLiteral("idempotencyKey")).toString(), keyOf(*first));
    EXPECT_EQ(params.value(QStringLiteral("message")).toString(),
              QStringLiteral("[[TRANSCRIPT]]\nhello"));
    EXPECT_EQ(coordinator.phase(), SessionPhase::Done);
    EXPECT_EQ(coordinator.responseState(), ResponseState::received(QStringLiteral("Hi")));
    EXPECT_EQ(coordinator.sentTranscript(), QStringLiteral("hello"));
    EXPECT_TRUE(coordinator.isOverlayVisible());
    // The failed exchange left the history when it came back on screen; the second stays.
    ASSERT_EQ(coordinator.history().size(), 1);
    EXPECT_EQ(coordinator.history().first().userText, QStringLiteral("second"));
    EXPECT_EQ(unsentChanges, (QStringList{"hello", "(none)"}));

    // Nothing is kept any more: a second resend sends nothing.
    EXPECT_TRUE(awaitFor(coordinator.resend()));
    EXPECT_EQ(agentRequests(), 3);
}

TEST_F(SessionCoordinatorTest, MessagesNotSentOutliveTheAppAndGoAgainOldestFirst) {
    const QString kept = dir.filePath(QStringLiteral("unsent.json"));
    coordinator.keepUnsentIn(kept);
    writeConfig(0);
    connectGateway();
    // The gateway goes away for good: its connections open, their handshakes are never answered.
    gateway.handshakeResponder = ScriptedGateway::HandshakeResponder{};
    gateway.closeClient();
    ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::disconnected(); }));
    QStringList keys;
    for (const QString& words : {QStringLiteral("first"), QStringLiteral("second")}) {
        const auto done = dictate(words);
        ASSERT_TRUE(spinUntil([&] { return coordinator.phase() == SessionPhase::Sending; }));
        clock.advance(SessionCoordinator::kReconnectWait);
        ASSERT_TRUE(spinUntil([&] { return *done; }));
        EXPECT_EQ(coordinator.responseState(),
                  ResponseState::error(SessionCoordinator::kNotSentError));
    }
    EXPECT_EQ(coordinator.unsentTranscript(), QStringLiteral("first")) << "the second keeps it";
    EXPECT_EQ(QFileInfo(kept).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // The next run (Wispen quit meanwhile) finds both and shows the oldest, ready to resend.
    gateway.handshakeResponder.reset();
    connectGateway();
    SessionCoordinator next{
        clock, client, config, preferences, analytics, speech, audio, desktop()};
    next.keepUnsentIn(kept);
    EXPECT_EQ(next.unsentTranscript(), QStringLiteral("first"));
    next.showUnsent();
    EXPECT_TRUE(next.isOverlayVisible());
    EXPECT_EQ(next.phase(), SessionPhase::Done);
    EXPECT_EQ(next.sentTranscript(), QStringLiteral("first"));
    EXPECT_EQ(next.responseState(), ResponseState::error(SessionCoordinator::kNotSentError));

    const auto resent = launch(next.resend());
    const QJsonObject first = answerAgent(1, QStringLiteral("Hi first"));
    ASSERT_TRUE(spinUntil([&] { return *resent; }));
    EXPECT_EQ(first.value(QStringLiteral("message")), QStringLiteral("[[TRANSCRIPT]]\nfirst"));
    EXPECT_EQ(next.responseState(), ResponseState::received(QStringLiteral("Hi first")));
    EXPECT_TRUE(next.history().isEmpty()) << "the exchange on screen came back as itself";
    EXPECT_EQ(next.unsentTranscript(), QStringLiteral("second"));

    const auto again = launch(next.resend());
    const QJsonObject second = answerAgent(2, QStringLiteral("Hi second"));
    ASSERT_TRUE(spinUntil([&] { return *again; }));
    EXPECT_EQ(second.value(QStringLiteral("message")), QStringLiteral("[[TRANSCRIPT]]\nsecond"));
    EXPECT_NE(second.value(QStringLiteral("idempotencyKey")),
              first.value(QStringLiteral("idempotencyKey")));
    EXPECT_FALSE(next.unsentTranscript().has_value());
    EXPECT_FALSE(QFile::exists(kept)) << "nothing left to keep";
}

TEST_F(SessionCoordinatorTest, AGatewayThatDropsEveryConnectionCarryingTheMessageGetsItThreeTimes) {
    writeConfig(0);
    connectGateway();
    QObject::connect(&gateway, &ScriptedGateway::frameReceived, [&](const QJsonObject& frame) {
        if (frame.value(QStringLiteral("method")) == QStringLiteral("agent")) {
            QMetaObject::invokeMethod(
                &gateway, [&] { gateway.closeClient(); }, Qt::QueuedConnection);
        }
    });
    const auto done = dictate(QStringLiteral("hello"));
    for (int n = 1; n <= SessionCoordinator::kMaxSendAttempts; ++n) {
        ASSERT_TRUE(gateway.waitForRequest(QStringLiteral("agent"), n));
        ASSERT_TRUE(spinUntil([&] { return client.state() == ConnectionState::disconnected(); }));
        clock.advance(30s);
    }
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(agentRequests(), SessionCoordinator::kMaxSendAttempts);
    EXPECT_EQ(coordinator.responseState(), ResponseState::error(SessionCoordinator::kNotSentError));
    EXPECT_EQ(coordinator.unsentTranscript(), QStringLiteral("hello"));
}
