#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <list>
#include <memory>

class QNetworkAccessManager;

namespace wispen {

class Preferences;

// Anonymous usage events: queued in memory and posted in batches to the web service's
// /api/events, when ten are queued and every 60 seconds. track() never waits and never fails;
// a batch whose post fails is dropped, never retried.
class Analytics : public QObject {
    Q_OBJECT

public:
    using Properties = QMap<QString, QString>;

    static constexpr int kFlushThreshold = 10;
    static constexpr Clock::Duration kFlushInterval = std::chrono::seconds(60);
    static constexpr int kPostTimeoutMs = 10'000;

    // `deviceId` is the anonymous id of this installation (see makeDeviceId()). With `enabled`
    // false every track() is ignored.
    Analytics(Clock& clock, QString deviceId, bool enabled, QObject* parent = nullptr);
    ~Analytics() override;
    Q_DISABLE_COPY_MOVE(Analytics)

    // The web service's base URL (SiteConfig::baseUrl(): built in, or $WISPEN_SITE_URL).
    static QString defaultBaseUrl();
    // Usage events are off when the environment says DO_NOT_TRACK=1.
    static bool enabledByEnvironment();
    // A fresh id: the SHA-256 of a random upper-case UUID, as 64 lower-case hex digits.
    static QString makeDeviceId();
    // The id kept in the preferences, made and stored there on first use.
    static QString loadOrCreateDeviceId(Preferences& preferences);

    // The configured override of the web service's base URL; empty restores the built-in one.
    void setBaseUrl(const QString& baseUrl);
    QString baseUrl() const { return m_baseUrl; }

    QString deviceId() const { return m_deviceId; }
    bool isEnabled() const { return m_enabled; }
    int queuedCount() const { return static_cast<int>(m_queue.size()); }

    void track(const QString& name, const Properties& properties = {});

    // Posts everything queued so far as one batch; returns when the post has been answered.
    QCoro::Task<> flush();

    // The last flush of a process that cannot return to its event loop (its display is gone
    // and the toolkit is about to end it): posts the queue from a thread of its own and waits
    // for the answer, at most `timeout`. Blocks the calling thread; nothing else may use this
    // object meanwhile.
    void flushBeforeExit(std::chrono::milliseconds timeout);

private:
    QCoro::Task<> post(QJsonArray batch, CancellationToken token);
    QCoro::Task<> periodicFlush(CancellationToken token);
    void startFlush();

    Clock& m_clock;
    QString m_deviceId;
    bool m_enabled;
    QString m_baseUrl;
    QNetworkAccessManager* m_network;
    QJsonArray m_queue;
    bool m_flushTaskStarted = false;
    TaskHandle m_flushTask;
    CancellationSource m_lifetime;
    // Flushes started by the threshold, each on its own; finished ones are dropped as new start.
    std::list<std::unique_ptr<TaskHandle>> m_flushes;
};

} // namespace wispen
