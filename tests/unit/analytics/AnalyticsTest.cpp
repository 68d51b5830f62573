#include "analytics/Analytics.h"

#include "Await.h"
#include "LocalHttpServer.h"
#include "ManualClock.h"
#include "config/Preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LocalHttpServer;
using wispen::test::ManualClock;
using wispen::test::spinUntil;

namespace {

QJsonArray eventsOf(const LocalHttpServer::Request& request) {
    return QJsonDocument::fromJson(request.body).object().value(QStringLiteral("events")).toArray();
}

QStringList namesOf(const QJsonArray& events) {
    QStringList names;
    for (const auto& event : events) {
        names << event.toObject().value(QStringLiteral("name")).toString();
    }
    return names;
}

QCoro::Task<> flushThenMark(Analytics& analytics, bool& finished) {
    co_await analytics.flush();
    finished = true;
}

class AnalyticsTest : public ::testing::Test {
protected:
    AnalyticsTest() { analytics.setBaseUrl(server.baseUrl()); }

    ManualClock clock;
    LocalHttpServer server;
    Analytics analytics{clock, QStringLiteral("device-1"), true};
};

} // namespace

TEST_F(AnalyticsTest, TheTenthEventPostsTheBatchInOrder) {
    for (int i = 1; i <= 9; ++i) {
        analytics.track(QStringLiteral("app.e%1").arg(i),
                        {{QStringLiteral("n"), QString::number(i)}});
    }
    EXPECT_EQ(analytics.queuedCount(), 9);
    analytics.track(QStringLiteral("app.e10"));
    EXPECT_EQ(analytics.queuedCount(), 0);
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));

    const auto& request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/events");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    const QJsonArray events = eventsOf(request);
    ASSERT_EQ(events.size(), 10);
    EXPECT_EQ(namesOf(events).first(), QStringLiteral("app.e1"));
    EXPECT_EQ(namesOf(events).last(), QStringLiteral("app.e10"));
    const QJsonObject first = events.first().toObject();
    EXPECT_EQ(first,
              (QJsonObject{{QStringLiteral("name"), QStringLiteral("app.e1")},
                           {QStringLiteral("deviceId"), QStringLiteral("device-1")},
                           {QStringLiteral("properties"), QJsonObject{{QStringLiteral("n"), "1"}}},
                           {QStringLiteral("source"), QStringLiteral("app")}}));
    EXPECT_EQ(events.last().toObject().value(QStringLiteral("properties")), QJsonObject{});
}

TEST_F(AnalyticsTest, AFailedPostDropsItsBatch) {
    server.setStatus(500);
    for (int i = 0; i < 10; ++i) {
        analytics.track(QStringLiteral("app.lost"));
    }
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
    server.setStatus(200);

    analytics.track(QStringLiteral("app.kept"));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(namesOf(eventsOf(server.requests().last())), QStringList{QStringLiteral("app.kept")});
}

TEST_F(AnalyticsTest, FlushWithNothingQueuedSendsNothing) {
    ASSERT_TRUE(awaitFor(analytics.flush()));
    analytics.track(QStringLiteral("app.one"));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(eventsOf(server.requests().front()).size(), 1);
}

TEST_F(AnalyticsTest, QueuedEventsArePostedEverySixtySeconds) {
    analytics.track(QStringLiteral("app.launch"));
    clock.advance(59s);
    analytics.track(QStringLiteral("app.session.start"));
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
    EXPECT_EQ(eventsOf(server.requests().front()).size(), 2);
    // The next period starts once the post has been answered.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingSleeps() == 1; }));

    analytics.track(QStringLiteral("app.session.complete"));
    clock.advance(60s);
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 2; }));
    EXPECT_EQ(namesOf(eventsOf(server.requests().last())),
              QStringList{QStringLiteral("app.session.complete")});
}

TEST_F(AnalyticsTest, ABaseUrlWithATrailingSlashStillReachesTheEndpoint) {
    analytics.setBaseUrl(server.baseUrl() + QStringLiteral("/"));
    analytics.track(QStringLiteral("app.launch"));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().front().path, "/api/events");
}

TEST_F(AnalyticsTest, AnUnusableBaseUrlLosesTheBatchWithoutPosting) {
    analytics.setBaseUrl(QStringLiteral("not a url"));
    analytics.track(QStringLiteral("app.launch"));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    EXPECT_EQ(analytics.queuedCount(), 0);

    analytics.setBaseUrl(server.baseUrl());
    analytics.track(QStringLiteral("app.after"));
    ASSERT_TRUE(awaitFor(analytics.flush()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(namesOf(eventsOf(server.requests().front())),
              QStringList{QStringLiteral("app.after")});
}

TEST(Analytics, APostStillUnansweredEndsWithItsOwner) {
    // A server that takes the request and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    ManualClock clock;
    auto analytics = std::make_unique<Analytics>(clock, QStringLiteral("device-1"), true);
    analytics->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    analytics->track(QStringLiteral("app.launch"));

    bool finished = false;
    auto flushing = flushThenMark(*analytics, finished);
    ASSERT_TRUE(spinUntil([&] { return silent.hasPendingConnections(); }));
    QTcpSocket* connection = silent.nextPendingConnection();
    ASSERT_TRUE(spinUntil([&] { return connection->bytesAvailable() > 0; }));
    EXPECT_FALSE(finished);

    analytics.reset();
    EXPECT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_TRUE(spinUntil([&] { return connection->state() != QAbstractSocket::ConnectedState; }));
}

TEST(Analytics, DisabledTracksNothingAndStartsNoTimer) {
    ManualClock clock;
    LocalHttpServer server;
    Analytics analytics(clock, QStringLiteral("device-1"), false);
    analytics.setBaseUrl(server.baseUrl());
    for (int i = 0; i < 10; ++i) {
        analytics.track(QStringLiteral("app.launch"));
    }
    EXPECT_EQ(analytics.queuedCount(), 0);
    EXPECT_EQ(clock.pendingSleeps(), 0);
    ASSERT_TRUE(awaitFor(analytics.flush()));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(Analytics, DoNotTrackInTheEnvironmentTurnsEventsOff) {
    const struct {
        const char* value; // nullptr: unset
        bool enabled;
    } rows[] = {{nullptr, true}, {"1", false}, {"0", true}, {"", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value) {
            qputenv("DO_NOT_TRACK", row.value);
        } else {
            qunsetenv("DO_NOT_TRACK");
        }
        EXPECT_EQ(Analytics::enabledByEnvironment(), row.enabled);
    }
    qunsetenv("DO_NOT_TRACK");
}

TEST(Analytics, DeviceIdsAreFreshSha256HexDigests) {
    const QString a = Analytics::makeDeviceId();
    const QString b = Analytics::makeDeviceId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(a).hasMatch())
        << a.toStdString();
    EXPECT_NE(a, b);
}

TEST(Analytics, TheDeviceIdIsKeptAcrossRunsUntilItsKeyIsRemoved) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.conf"));
    QString first;
    {
        Preferences preferences(path);
        first = Analytics::loadOrCreateDeviceId(preferences);
    }
    {
        Preferences preferences(path);
        EXPECT_EQ(Analytics::loadOrCreateDeviceId(preferences), first);
        preferences.setAnalyticsDeviceId(QString());
    }
    Preferences preferences(path);
    const QString second = Analytics::loadOrCreateDeviceId(preferences);
    EXPECT_NE(second, first);
    EXPECT_EQ(second.size(), 64);
}
