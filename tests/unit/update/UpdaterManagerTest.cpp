#include "update/UpdaterManager.h"

#include "Await.h"
#include "LocalHttpServer.h"
#include "ManualClock.h"
#include "QtPrinters.h"
#include "TestHttpServer.h"
#include "analytics/Analytics.h"
#include "config/Preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LocalHttpServer;
using wispen::test::ManualClock;
using wispen::test::spinUntil;
using wispen::test::TestHttpServer;

namespace {

QByteArray feedOf(const QByteArray& version, const QByteArray& download = {}) {
    return "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/"
           "sparkle\"><channel><item><title>Wispen " +
           version + "</title><sparkle:version>" + version +
           "</sparkle:version><link>https://wispen.example/r/" + version + "</link>" +
           (download.isEmpty() ? QByteArray() : "<enclosure url=\"" + download + "\"/>") +
           "</item></channel></rss>";
}

class UpdaterManagerTest : public ::testing::Test {
protected:
    UpdaterManagerTest() {
        events.setBaseUrl(eventServer.baseUrl());
        updater.setFeedUrl(server.url(QStringLiteral("/appcast.xml")).toString());
        updater.setCurrentVersion(QStringLiteral("1.2.0"));
        serveFeed(feedOf("1.2.0"));
        QObject::connect(&updater, &UpdaterManager::checkFinished, [this](bool userInitiated) {
            finished.append(userInitiated);
        });
    }

    void serveFeed(const QByteArray& xml) { server.serve("/appcast.xml", {xml, {}}); }
    qsizetype feedRequests() const { return server.requests().size(); }
    bool waitForChecks(qsizetype count) {
        return spinUntil([&] { return finished.size() >= count; }) && finished.size() == count;
    }

    QTemporaryDir dir;
    ManualClock clock;
    Preferences preferences{dir.filePath(QStringLiteral("preferences.conf"))};
    LocalHttpServer eventServer;
    Analytics events{clock, QStringLiteral("device-1"), true};
    TestHttpServer server;
    UpdaterManager updater{clock, preferences, &events};
    QList<bool> finished;
};

TEST_F(UpdaterManagerTest, TheMenuCheckReportsANewerReleaseAndRecordsTheEvent) {
    serveFeed(feedOf("1.10.0", "https://wispen.example/dl/wispen-1.10.0.tar.gz"));
    QList<bool> checking;
    QObject::connect(&updater, &UpdaterManager::isCheckingChanged, [&] {
        checking.append(updater.isChecking());
    });

    updater.checkForUpdates();
    ASSERT_TRUE(waitForChecks(1));
    EXPECT_EQ(finished, QList<bool>{true});
    EXPECT_EQ(checking, (QList<bool>{true, false}));
    EXPECT_TRUE(updater.isUpdateAvailable());
    EXPECT_EQ(updater.latestVersion(), QStringLiteral("1.10.0"));
    EXPECT_EQ(updater.downloadUrl(),
              QStringLiteral("https://wispen.example/dl/wispen-1.10.0.tar.gz"));
    EXPECT_EQ(updater.releaseTitle(), QStringLiteral("Wispen 1.10.0"));
    EXPECT_TRUE(updater.lastError().isEmpty());
    EXPECT_EQ(preferences.lastUpdateCheckMs(), clock.nowMs());
    EXPECT_EQ(updater.lastCheck().toMSecsSinceEpoch(), clock.nowMs());

    ASSERT_TRUE(awaitFor(events.flush()));
    ASSERT_EQ(eventServer.requests().size(), 1);
    const QJsonArray posted =
        QJsonDocument::fromJson(eventServer.requests().constFirst().body)["events"].toArray();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0]["name"].toString(), QStringLiteral("app.update.check"));
    EXPECT_EQ(posted[0]["properties"].toObject(),
              (QJsonObject{{QStringLiteral("current_version"), QStringLiteral("1.2.0")}}));
}

TEST_F(UpdaterManagerTest, OutcomesOfACheck) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unreachable =
        QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(closed.serverPort());
    closed.close();

    struct Case {
        const char* name;
        QByteArray feed;
        QString feedUrl; // empty: the test server's feed
        bool available;
        QString latest;
        bool failed;
    };
    const Case cases[] = {
        {"newer", feedOf("1.3.0"), {}, true, QStringLiteral("1.3.0"), false},
        {"same", feedOf("1.2"), {}, false, QStringLiteral("1.2"), false},
        {"older", feedOf("1.1.9"), {}, false, QStringLiteral("1.1.9"), false},
        {"pre-release of the running version",
         feedOf("1.2.0-rc.1"),
         {},
         false,
         QStringLiteral("1.2.0-rc.1"),
         false},
        // A failed check keeps what the last good one found.
        {"malformed", "<rss><channel><item>", {}, false, QStringLiteral("1.2.0-rc.1"), true},
        {"missing",
         {},
         server.url(QStringLiteral("/nothing.xml")).toString(),
         false,
         QStringLiteral("1.2.0-rc.1"),
         true},
        {"unreachable", {}, unreachable, false, QStringLiteral("1.2.0-rc.1"), true},
        {"not a web address",
         {},
         QStringLiteral("file:///etc/hostname"),
         false,
         QStringLiteral("1.2.0-rc.1"),
         true},
        {"empty feed", "<rss><channel/></rss>", {}, false, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveFeed(c.feed);
        updater.setFeedUrl(c.feedUrl.isEmpty()
                               ? server.url(QStringLiteral("/appcast.xml")).toString()
                               : c.feedUrl);
        const auto error = awaitFor(updater.check());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->has_value(), c.failed);
        EXPECT_EQ(updater.lastError().isEmpty(), !c.failed);
        EXPECT_EQ(updater.isUpdateAvailable(), c.available);
        EXPECT_EQ(updater.latestVersion(), c.latest);
        EXPECT_FALSE(updater.isChecking());
    }
}

TEST_F(UpdaterManagerTest, StartChecksOnlyWhenADayHasPassedSinceTheLastCheck) {
    struct Case {
        const char* name;
        std::optional<Clock::Duration> lastCheckAgo; // negative: in the future
        bool checksAtOnce;
    };
    const Case cases[] = {
        {"never checked", std::nullopt, true},
        {"a day and a minute ago", 24h + 1min, true},
        {"two hours ago", 2h, false},
        {"in the future: the clock was set back", -3h, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir scratch;
        Preferences prefs(scratch.filePath(QStringLiteral("p.conf")));
        if (c.lastCheckAgo) {
            prefs.setLastUpdateCheckMs(clock.nowMs() - c.lastCheckAgo->count());
        }
        UpdaterManager fresh(clock, prefs);
        fresh.setFeedUrl(updater.feedUrl());
        fresh.start();
        EXPECT_EQ(fresh.isChecking(), c.checksAtOnce);
        if (c.checksAtOnce) {
            EXPECT_TRUE(spinUntil([&] { return !fresh.isChecking(); }));
        }
    }
}

TEST_F(UpdaterManagerTest, ChecksDailyAndRetriesAFailureAfterAnHour) {
    preferences.setLastUpdateCheckMs(clock.nowMs() - Clock::Duration(20h).count());
    updater.start();
    EXPECT_FALSE(updater.isChecking());

    clock.advance(4h - 1min);
    EXPECT_FALSE(updater.isChecking());
    clock.advance(1min);
    ASSERT_TRUE(waitForChecks(1));
    EXPECT_EQ(finished.constLast(), false);
    EXPECT_EQ(preferences.lastUpdateCheckMs(), clock.nowMs());

    // The next day's check fails; it is tried again an hour later, not a day later.
    server.serve("/appcast.xml", {"not a feed", {}});
    clock.advance(24h);
    ASSERT_TRUE(waitForChecks(2));
    EXPECT_FALSE(updater.lastError().isEmpty());
    serveFeed(feedOf("2.0"));
    clock.advance(1h);
    ASSERT_TRUE(waitForChecks(3));
    EXPECT_TRUE(updater.isUpdateAvailable());
    EXPECT_TRUE(updater.lastError().isEmpty());

    // A check from the menu in between moves the next automatic one a day past it.
    clock.advance(12h);
    updater.checkForUpdates();
    ASSERT_TRUE(waitForChecks(4));
    EXPECT_EQ(finished.constLast(), true);
    clock.advance(12h);
    EXPECT_FALSE(updater.isChecking());
    clock.advance(12h);
    ASSERT_TRUE(waitForChecks(5));
    EXPECT_EQ(feedRequests(), 5);

    updater.stop();
    clock.advance(48h);
    EXPECT_FALSE(updater.isChecking());
    EXPECT_FALSE(spinUntil([&] { return feedRequests() > 5; }, 100ms));
}

TEST_F(UpdaterManagerTest, TheMenuJoinsACheckUnderWay) {
    server.holdNextResponseAfter(10);
    updater.start();
    ASSERT_TRUE(updater.isChecking());
    ASSERT_TRUE(spinUntil([&] { return server.isHolding(); }));
    updater.checkForUpdates();
    server.release();
    ASSERT_TRUE(waitForChecks(1));
    // One request, and the view learns that the user's check is done.
    EXPECT_EQ(finished, QList<bool>{true});
    EXPECT_EQ(feedRequests(), 1);
}

} // namespace
