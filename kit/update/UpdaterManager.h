#pragma once

#include "async/Cancellation.h"
#include "async/Clock.h"
#include "async/Result.h"
#include "async/TaskHandle.h"
#include "update/AppcastReader.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

class QNetworkAccessManager;

namespace wispen {

class Analytics;
class Preferences;

// Looks for a newer release in the update feed (an RSS appcast): once at start when the last
// check is a day old or more, then daily, and whenever the user asks ("Check for Updates...").
// It reports what it found; it never downloads or replaces the program.
//
// The time of the last successful check is kept in the preferences, so that a restart does not
// check again before a day has passed. A failed automatic check is tried again an hour later.
// Main thread only.
class UpdaterManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    // Empty until a check has read the feed; then the newest version the feed lists.
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY resultChanged)
    // True when latestVersion is newer than currentVersion.
    Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY resultChanged)
    // The newest release's download (its enclosure, else its page); empty when there is none.
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY resultChanged)
    Q_PROPERTY(QString releaseTitle READ releaseTitle NOTIFY resultChanged)
    // Why the last check failed; empty after a check that read the feed.
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    // When the feed was last read successfully (local time); invalid before the first time.
    Q_PROPERTY(QDateTime lastCheck READ lastCheck NOTIFY lastCheckChanged)

public:
    static constexpr Clock::Duration kCheckInterval = std::chrono::hours(24);
    static constexpr Clock::Duration kRetryInterval = std::chrono::hours(1);
    static constexpr int kTimeoutMs = 30'000;

    // The feed's URL: $WISPEN_FEED_URL when set, else the build's (SiteConfig::feedUrl()).
    static QString defaultFeedUrl();
    // This build's version ("dev" when the build names none).
    static QString buildVersion();

    // `analytics`, when given, records "app.update.check" for each check the user asks for.
    UpdaterManager(Clock& clock,
                   Preferences& preferences,
                   Analytics* analytics = nullptr,
                   QObject* parent = nullptr);
    ~UpdaterManager() override;
    Q_DISABLE_COPY_MOVE(UpdaterManager)

    void setFeedUrl(const QString& url) { m_feedUrl = url; }
    QString feedUrl() const { return m_feedUrl; }
    // The running version the feed is compared with (buildVersion() unless changed).
    void setCurrentVersion(const QString& version) { m_currentVersion = version; }
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

    bool isChecking() const { return m_checking; }
    QString currentVersion() const { return m_currentVersion; }
    QString latestVersion() const { return m_latest ? m_latest->displayVersion() : QString(); }
    bool isUpdateAvailable() const;
    QString downloadUrl() const { return m_latest ? m_latest->downloadUrl() : QString(); }
    QString releaseTitle() const { return m_latest ? m_latest->title : QString(); }
    QString lastError() const { return m_lastError; }
    QDateTime lastCheck() const;

    // Turns the automatic checks on: one now when due, then daily. Idempotent.
    void start();
    // Turns them off (a check under way finishes).
    void stop();
    bool isStarted() const { return m_schedule.isRunning(); }

    // The menu item: records the usage event and checks now; checkFinished(true) follows. While
    // a check runs, it joins that one.
    Q_INVOKABLE void checkForUpdates();

    // Reads the feed once and updates the properties; nothing on success, else the error.
    QCoro::Task<std::optional<Error>> check();

Q_SIGNALS:
    void isCheckingChanged();
    void resultChanged();
    void lastErrorChanged();
    void lastCheckChanged();
    // A check ended. `userInitiated` when the user asked for it (or for the one it joined): a
    // view shows the outcome then, and after an automatic check only when isUpdateAvailable.
    void checkFinished(bool userInitiated);

private:
    QCoro::Task<> runSchedule(CancellationToken token);
    static QCoro::Task<> discardResult(QCoro::Task<std::optional<Error>> task);
    QCoro::Task<Result<QByteArray>> fetch(CancellationToken token);
    void setChecking(bool checking);
    void setLastError(const QString& error);

    Clock& m_clock;
    Preferences& m_preferences;
    Analytics* m_analytics;
    QString m_feedUrl;
    QString m_currentVersion;
    int m_timeoutMs = kTimeoutMs;
    QNetworkAccessManager* m_network;
    bool m_checking = false;
    bool m_userWaiting = false;
    std::optional<AppcastItem> m_latest;
    QString m_lastError;
    TaskHandle m_schedule;
    TaskHandle m_userCheck;
    CancellationSource m_lifetime;
};

} // namespace wispen
