#include "analytics/Analytics.h"

#include "analytics/Logging.h"
#include "async/SignalWait.h"
#include "config/Preferences.h"
#include "config/SiteConfig.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>
#include <QUuid>

namespace wispen {

namespace {

QJsonObject
eventRecord(const QString& name, const QString& deviceId, const Analytics::Properties& properties) {
    QJsonObject props;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        props.insert(it.key(), it.value());
    }
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("properties"), props},
        {QStringLiteral("source"), QStringLiteral("app")},
    };
}

// The events endpoint under `baseUrl`, or an invalid URL when the base is not an http(s) URL.
QUrl eventsUrl(const QString& baseUrl) {
    return SiteConfig::endpoint(baseUrl, QStringLiteral("/api/events"));
}

} // namespace

Analytics::Analytics(Clock& clock, QString deviceId, bool enabled, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_deviceId(std::move(deviceId))
    , m_enabled(enabled)
    , m_baseUrl(defaultBaseUrl())
    , m_network(new QNetworkAccessManager(this)) {}

Analytics::~Analytics() {
    m_lifetime.cancel();
}

QString Analytics::defaultBaseUrl() {
    return SiteConfig::baseUrl();
}

bool Analytics::enabledByEnvironment() {
    return qEnvironmentVariable("DO_NOT_TRACK").trimmed() != QLatin1String("1");
}

QString Analytics::makeDeviceId() {
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Sha256).toHex());
}

QString Analytics::loadOrCreateDeviceId(Preferences& preferences) {
    QString id = preferences.analyticsDeviceId();
    if (id.isEmpty()) {
        id = makeDeviceId();
        preferences.setAnalyticsDeviceId(id);
    }
    return id;
}

void Analytics::setBaseUrl(const QString& baseUrl) {
    m_baseUrl = baseUrl.isEmpty() ? defaultBaseUrl() : baseUrl;
}

void Analytics::track(const QString& name, const Properties& properties) {
    if (!m_enabled) {
        return;
    }
    if (!m_flushTaskStarted) {
        m_flushTaskStarted = true;
        m_flushTask.start([this](CancellationToken token) { return periodicFlush(token); });
    }
    m_queue.append(eventRecord(name, m_deviceId, properties));
    if (m_queue.size() >= kFlushThreshold) {
        startFlush();
    }
}

void Analytics::startFlush() {
    m_flushes.remove_if([](const auto& handle) { return !handle->isRunning(); });
    auto& handle = m_flushes.emplace_back(std::make_unique<TaskHandle>());
    handle->start([this](CancellationToken) { return flush(); });
}

QCoro::Task<> Analytics::periodicFlush(CancellationToken token) {
    while (!token.isCancelled()) {
        co_await m_clock.sleep(kFlushInterval, token);
        if (token.isCancelled()) {
            co_return;
        }
        co_await flush();
    }
}

QCoro::Task<> Analytics::flush() {
    if (m_queue.isEmpty()) {
        co_return;
    }
    // Events tracked while this batch is on its way go into the next one.
    QJsonArray batch = std::exchange(m_queue, QJsonArray{});
    co_await post(std::move(batch), m_lifetime.token());
}

void Analytics::flushBeforeExit(std::chrono::milliseconds timeout) {
    if (m_queue.isEmpty()) {
        return;
    }
    const QUrl url = eventsUrl(m_baseUrl);
    if (!url.isValid()) {
        qCWarning(lcAnalytics, "Invalid analytics URL");
        return;
    }
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("events"), std::exchange(m_queue, {})}})
            .toJson(QJsonDocument::Compact);
    const int timeoutMs = int(timeout.count());
    std::unique_ptr<QThread> thread(QThread::create([url, body, timeoutMs] {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setTransferTimeout(timeoutMs);
        std::unique_ptr<QNetworkReply> reply(network.post(request, body));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished()) {
            loop.exec();
        }
        if (reply->error() != QNetworkReply::NoError) {
            qCDebug(lcAnalytics, "Analytics flush failed: %s", qPrintable(reply->errorString()));
        }
    }));
    thread->start();
    if (!thread->wait(QDeadlineTimer(timeoutMs + 500))) {
        // The process ends without it; a thread object must not be destroyed while it runs.
        thread.release();
    }
}

QCoro::Task<> Analytics::post(QJsonArray batch, CancellationToken token) {
    const QUrl url = eventsUrl(m_baseUrl);
    if (!url.isValid()) {
        qCWarning(lcAnalytics, "Invalid analytics URL");
        co_return;
    }
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("events"), batch}})
                                .toJson(QJsonDocument::Compact);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(kPostTimeoutMs);
    QNetworkReply* reply = m_network->post(request, body);
    co_await waitForSignal(reply, &QNetworkReply::finished, token);
    if (token.isCancelled()) {
        co_return;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all: refused, timed out, TLS failure.
        qCDebug(lcAnalytics, "Analytics flush failed: %s", qPrintable(reply->errorString()));
    } else if (status.toInt() != 200) {
        qCDebug(lcAnalytics, "Analytics POST returned %ld", static_cast<long>(status.toInt()));
    }
}

} // namespace wispen
