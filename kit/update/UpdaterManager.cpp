#include "update/UpdaterManager.h"

#include "analytics/Analytics.h"
#include "async/SignalWait.h"
#include "config/Preferences.h"
#include "config/SiteConfig.h"
#include "update/Logging.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

namespace wispen {

QString UpdaterManager::defaultFeedUrl() {
    return SiteConfig::feedUrl();
}

QString UpdaterManager::buildVersion() {
    const QString version = QStringLiteral(WISPEN_VERSION);
    return version.isEmpty() ? QStringLiteral("dev") : version;
}

UpdaterManager::UpdaterManager(Clock& clock,
                               Preferences& preferences,
                               Analytics* analytics,
                               QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_preferences(preferences)
    , m_analytics(analytics)
    , m_feedUrl(defaultFeedUrl())
    , m_currentVersion(buildVersion())
    , m_network(new QNetworkAccessManager(this)) {}

UpdaterManager::~UpdaterManager() {
    m_lifetime.cancel();
    m_schedule.cancel();
    m_userCheck.cancel();
}

bool UpdaterManager::isUpdateAvailable() const {
    return m_latest &&
           AppcastReader::compareVersions(m_latest->displayVersion(), m_currentVersion) > 0;
}

QDateTime UpdaterManager::lastCheck() const {
    const std::optional<qint64> ms = m_preferences.lastUpdateCheckMs();
    return ms ? QDateTime::fromMSecsSinceEpoch(*ms) : QDateTime();
}

void UpdaterManager::start() {
    if (!m_schedule.isRunning()) {
        qCInfo(lcUpdate,
               "Automatic update checks on (feed %s)",
               qPrintable(QUrl(m_feedUrl).toDisplayString(QUrl::RemoveUserInfo)));
        m_schedule.start([this](CancellationToken token) { return runSchedule(token); });
    }
}

void UpdaterManager::stop() {
    m_schedule.cancel();
}

void UpdaterManager::checkForUpdates() {
    if (m_analytics != nullptr) {
        m_analytics->track(QStringLiteral("app.update.check"),
                           {{QStringLiteral("current_version"), m_currentVersion}});
    }
    m_userWaiting = true;
    if (!m_checking) {
        m_userCheck.start([this](CancellationToken) { return discardResult(check()); });
    }
}

QCoro::Task<> UpdaterManager::discardResult(QCoro::Task<std::optional<Error>> task) {
    co_await std::move(task);
}

QCoro::Task<> UpdaterManager::runSchedule(CancellationToken token) {
    while (!token.isCancelled()) {
        const std::optional<qint64> last = m_preferences.lastUpdateCheckMs();
        const qint64 now = m_clock.nowMs();
        Clock::Duration wait = kCheckInterval;
        // A last check in the future means the clock was set back: check now.
        if (!last || *last > now || now - *last >= kCheckInterval.count()) {
            const std::optional<Error> error = co_await check();
            if (token.isCancelled()) {
                co_return;
            }
            wait = error ? kRetryInterval : kCheckInterval;
        } else {
            wait = kCheckInterval - Clock::Duration(now - *last);
        }
        const SleepResult slept = co_await m_clock.sleep(wait, token);
        if (slept == SleepResult::Cancelled) {
            co_return;
        }
    }
}

QCoro::Task<std::optional<Error>> UpdaterManager::check() {
    const CancellationToken alive = m_lifetime.token();
    if (m_checking) {
        // Join the check under way.
        co_await qCoro(this, &UpdaterManager::checkFinished);
        if (alive.isCancelled() || m_lastError.isEmpty()) {
            co_return std::nullopt;
        }
        co_return Error{m_lastError};
    }
    setChecking(true);
    const Result<QByteArray> body = co_await fetch(alive);
    if (alive.isCancelled()) {
        co_return Error{QStringLiteral("Cancelled")};
    }

    std::optional<Error> error;
    if (!body.ok()) {
        error = body.error();
    } else if (const auto items = AppcastReader::parse(*body); !items.ok()) {
        error = items.error();
    } else {
        const std::optional<AppcastItem> newest = AppcastReader::newest(*items);
        if (newest != m_latest) {
            m_latest = newest;
            Q_EMIT resultChanged();
        }
        m_preferences.setLastUpdateCheckMs(m_clock.nowMs());
        Q_EMIT lastCheckChanged();
        qCInfo(lcUpdate,
               "Update check: running %s, newest %s",
               qPrintable(m_currentVersion),
               qPrintable(newest ? newest->displayVersion() : QStringLiteral("(none)")));
    }
    if (error) {
        qCWarning(lcUpdate, "Update check failed: %s", qPrintable(error->message));
    }
    setLastError(error ? error->message : QString());
    const bool userInitiated = std::exchange(m_userWaiting, false);
    setChecking(false);
    Q_EMIT checkFinished(userInitiated);
    co_return error;
}

QCoro::Task<Result<QByteArray>> UpdaterManager::fetch(CancellationToken token) {
    const QUrl url(m_feedUrl, QUrl::StrictMode);
    if (!SiteConfig::isWebUrl(url)) {
        co_return Error{QStringLiteral("The update feed's address is not an http(s) URL.")};
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(m_timeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("wispen/") + m_currentVersion);
    QNetworkReply* reply = m_network->get(request);
    // Stop reading a feed that is larger than any feed should be.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply,
            &QNetworkReply::downloadProgress,
            reply,
            [reply, tooLarge](qint64 received, qint64 total) {
                if (received > AppcastReader::kMaxFeedBytes ||
                    total > AppcastReader::kMaxFeedBytes) {
                    *tooLarge = true;
                    reply->abort();
                }
            });
    co_await waitForSignal(reply, &QNetworkReply::finished, token);
    if (token.isCancelled()) {
        co_return Error{QStringLiteral("Cancelled")};
    }
    reply->deleteLater();
    if (*tooLarge) {
        co_return Error{QStringLiteral("The update feed is larger than %1 KiB.")
                            .arg(AppcastReader::kMaxFeedBytes / 1024)};
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        co_return Error{
            QStringLiteral("The update feed could not be reached: %1").arg(reply->errorString())};
    }
    if (status.toInt() != 200) {
        co_return Error{
            QStringLiteral("The update feed answered with HTTP status %1.").arg(status.toInt()),
            status.toInt()};
    }
    co_return reply->readAll();
}

void UpdaterManager::setChecking(bool checking) {
    if (m_checking != checking) {
        m_checking = checking;
        Q_EMIT isCheckingChanged();
    }
}

void UpdaterManager::setLastError(const QString& error) {
    if (m_lastError != error) {
        m_lastError = error;
        Q_EMIT lastErrorChanged();
    }
}

} // namespace wispen
