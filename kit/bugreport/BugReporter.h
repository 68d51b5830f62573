#pragma once

#include "async/Cancellation.h"
#include "async/Result.h"
#include "context/Permissions.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace wispen {

class ConfigManager;
class LogRing;

// What the desktop currently allows the program, as the report shows it.
struct PermissionStates {
    PermissionStatus microphone = PermissionStatus::NotDetermined;
    PermissionStatus keyboardAccess = PermissionStatus::Denied;
    PermissionStatus screenCapture = PermissionStatus::NotDetermined;

    bool operator==(const PermissionStates&) const = default;
};

// An image the user attached: its bytes and the name the form shows for it.
struct BugReportScreenshot {
    QByteArray data;
    QString name;

    bool operator==(const BugReportScreenshot&) const = default;
};

// One report as the form holds it.
struct BugReport {
    QString email;
    QString description;
    QMap<QString, QString> debugInfo;
    std::optional<QByteArray> screenshot;
};

// Gathers the debug information of a bug report (versions, permission states, the program's own
// recent log lines: this run's from the LogRing, earlier runs' from the journal) and posts reports
// as JSON to the web service's /api/bug-report. The gateway token never leaves: it is replaced by
// "[redacted]" in every field and line before anything is shown or sent.
//
// Main thread only. isSubmitting and lastError follow the one submission that may run at a time.
class BugReporter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY isSubmittingChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(QVariantMap debugInfo READ debugInfoMap NOTIFY debugInfoChanged)

public:
    using DebugInfo = QMap<QString, QString>;
    using PermissionReader = std::function<QCoro::Task<PermissionStates>()>;
    using SecretsReader = std::function<QStringList()>;
    // Up to `count` lines of earlier runs, oldest first; called on a worker thread.
    using EarlierLogReader = std::function<QStringList(int count)>;

    static constexpr int kTimeoutMs = 15'000;
    static constexpr qint64 kMaxScreenshotBytes = 10 * 1024 * 1024;
    static constexpr int kLogLineCount = 300;

    // Keys of the debug information.
    static constexpr auto kAppVersionKey = "App Version";
    static constexpr auto kQtVersionKey = "Qt Version";
    static constexpr auto kOsKey = "OS";
    static constexpr auto kMicrophoneKey = "Microphone";
    static constexpr auto kKeyboardAccessKey = "Keyboard Access";
    static constexpr auto kScreenCaptureKey = "Screen Capture";
    static constexpr auto kLogKey = "Log";

    // This build's version as reports and the settings show it: "1.4.0 (57)", "dev" without a
    // version, "?" without a build number.
    static QString appVersion();

    // "Failed to submit bug report." — the error of an answer other than 200.
    static QString serverErrorText();
    // "Could not send report. Check your connection." — what the form shows on any failure.
    static QString failureText();
    // "Report sent — thank you!"
    static QString successText();
    // What a secret is replaced with.
    static QString redactedText();

    struct Sources {
        // How the permission states are read; empty reads the desktop's (Permissions).
        PermissionReader permissions;
        // The secrets to keep out of reports, read afresh for every report; empty keeps none.
        SecretsReader secrets;
        // The recent log lines; null takes LogRing::process().
        const LogRing* log = nullptr;
        // The os-release file; empty reads /etc/os-release, else /usr/lib/os-release.
        QString osReleasePath;
        // The lines of earlier runs; empty reads the journal (JournalLog).
        EarlierLogReader earlierLog;
    };

    explicit BugReporter(Sources sources, QObject* parent = nullptr);
    // The application's reporter: the desktop's permissions, the process's log lines, and the
    // gateway token of `config` (as load() resolves it) kept out. `config` must outlive it.
    explicit BugReporter(ConfigManager& config, QObject* parent = nullptr);
    ~BugReporter() override;
    Q_DISABLE_COPY_MOVE(BugReporter)

    // The web service's base URL; empty restores SiteConfig::baseUrl().
    void setBaseUrl(const QString& baseUrl);
    QString baseUrl() const { return m_baseUrl; }
    // Inactivity timeout of the post (15 s unless changed).
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

    bool isSubmitting() const { return m_submitting; }
    QString lastError() const { return m_lastError; }
    // The information collected last (empty before the first collectDebugInfo()).
    DebugInfo debugInfo() const { return m_debugInfo; }
    QVariantMap debugInfoMap() const;

    // Whether the form may be sent: an e-mail containing "@" and a description, untrimmed.
    Q_INVOKABLE static bool canSubmit(const QString& email, const QString& description);

    // Reads a screenshot the user chose or dropped: `pathOrUrl` is a local path or a file: URL
    // naming a regular PNG or JPEG file of at most kMaxScreenshotBytes. The name is the file's.
    static Result<BugReportScreenshot> loadScreenshot(const QString& pathOrUrl);

    // Versions, permission states and the newest log lines, secrets redacted. Also becomes the
    // debugInfo property.
    QCoro::Task<DebugInfo> collectDebugInfo();
    // Starts collectDebugInfo() for a view that binds to the debugInfo property.
    Q_INVOKABLE void refreshDebugInfo();

    // Posts `report`; nothing on success (an answer of 200), else the error. Secrets are redacted
    // from every field first. A second call while one runs fails at once and changes nothing.
    QCoro::Task<std::optional<Error>> submit(BugReport report);

Q_SIGNALS:
    void isSubmittingChanged();
    void lastErrorChanged();
    void debugInfoChanged();
    // A report was accepted by the web service.
    void submitted();

private:
    QCoro::Task<std::optional<Error>> post(BugReport report, CancellationToken token);
    void setSubmitting(bool submitting);
    void setLastError(const QString& error);

    Sources m_sources;
    QString m_baseUrl;
    int m_timeoutMs = kTimeoutMs;
    QNetworkAccessManager* m_network;
    bool m_submitting = false;
    QString m_lastError;
    DebugInfo m_debugInfo;
    CancellationSource m_lifetime;
};

} // namespace wispen
