#include "bugreport/BugReporter.h"

#include "async/Background.h"
#include "async/SignalWait.h"
#include "bugreport/JournalLog.h"
#include "bugreport/LogRing.h"
#include "bugreport/Logging.h"
#include "config/BoundedFile.h"
#include "config/ConfigManager.h"
#include "config/SiteConfig.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <sys/utsname.h>
#include <unistd.h>

namespace wispen {

namespace {

constexpr qint64 kMaxOsReleaseBytes = 64 * 1024;

// The secrets as they may appear in text: as they are, and percent-encoded (inside a URL).
QStringList secretForms(const QStringList& secrets) {
    QStringList forms;
    for (const QString& secret : secrets) {
        if (secret.isEmpty()) {
            continue;
        }
        forms.append(secret);
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        if (encoded != secret) {
            forms.append(encoded);
        }
    }
    // The longest first, so that a secret containing another is replaced whole.
    std::sort(forms.begin(), forms.end(), [](const QString& a, const QString& b) {
        return a.size() > b.size();
    });
    return forms;
}

QString redact(QString text, const QStringList& forms) {
    for (const QString& form : forms) {
        text.replace(form, BugReporter::redactedText());
    }
    return text;
}

// The value of `key` in an os-release file: shell-style assignments, values optionally quoted;
// inside double quotes a backslash escapes the next character.
QString osReleaseValue(const QByteArray& content, QLatin1String key) {
    const QString text = QString::fromUtf8(content);
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('#')) || !line.startsWith(key) ||
            line.mid(key.size(), 1) != QLatin1String("=")) {
            continue;
        }
        const QString raw = line.mid(key.size() + 1);
        if (raw.size() >= 2 && raw.startsWith(QLatin1Char('\'')) &&
            raw.endsWith(QLatin1Char('\''))) {
            return raw.mid(1, raw.size() - 2);
        }
        if (raw.size() >= 2 && raw.startsWith(QLatin1Char('"')) && raw.endsWith(QLatin1Char('"'))) {
            QString value;
            const QString inner = raw.mid(1, raw.size() - 2);
            for (qsizetype i = 0; i < inner.size(); ++i) {
                if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size()) {
                    ++i;
                }
                value.append(inner[i]);
            }
            return value;
        }
        return raw;
    }
    return {};
}

QString operatingSystem(const QString& osReleasePath) {
    const QStringList candidates =
        osReleasePath.isEmpty()
            ? QStringList{QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}
            : QStringList{osReleasePath};
    QString name;
    for (const QString& path : candidates) {
        const Result<QByteArray> content = readBoundedFile(path, kMaxOsReleaseBytes);
        if (content.ok()) {
            name = osReleaseValue(*content, QLatin1String("PRETTY_NAME")).trimmed();
            if (name.isEmpty()) {
                name = osReleaseValue(*content, QLatin1String("NAME")).trimmed();
            }
            break;
        }
    }
    if (name.isEmpty()) {
        name = QStringLiteral("Linux");
    }
    struct utsname system {};
    if (uname(&system) == 0) {
        name += QStringLiteral(", kernel ") + QString::fromLocal8Bit(system.release);
    }
    return name;
}

} // namespace

QString BugReporter::appVersion() {
    const QString version = QStringLiteral(WISPEN_VERSION);
    const QString build = QStringLiteral(WISPEN_BUILD_NUMBER);
    return (version.isEmpty() ? QStringLiteral("dev") : version) + QStringLiteral(" (") +
           (build.isEmpty() ? QStringLiteral("?") : build) + QStringLiteral(")");
}

namespace {

QCoro::Task<PermissionStates> readDesktopPermissions() {
    PermissionStates states;
    states.microphone = co_await Permissions::microphoneStatus();
    states.keyboardAccess = Permissions::accessibilityStatus();
    states.screenCapture = Permissions::screenCaptureStatus();
    co_return states;
}

bool isPng(const QByteArray& data) {
    return data.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n"));
}

bool isJpeg(const QByteArray& data) {
    return data.startsWith(QByteArrayLiteral("\xff\xd8\xff"));
}

} // namespace

QString BugReporter::serverErrorText() {
    return QStringLiteral("Failed to submit bug report.");
}

QString BugReporter::failureText() {
    return QStringLiteral("Could not send report. Check your connection.");
}

QString BugReporter::successText() {
    return QStringLiteral("Report sent \u2014 thank you!");
}

QString BugReporter::redactedText() {
    return QStringLiteral("[redacted]");
}

BugReporter::BugReporter(Sources sources, QObject* parent)
    : QObject(parent)
    , m_sources(std::move(sources))
    , m_baseUrl(SiteConfig::baseUrl())
    , m_network(new QNetworkAccessManager(this)) {
    if (!m_sources.permissions) {
        m_sources.permissions = readDesktopPermissions;
    }
    if (!m_sources.secrets) {
        m_sources.secrets = [] { return QStringList(); };
    }
    if (m_sources.log == nullptr) {
        m_sources.log = &LogRing::process();
    }
    if (!m_sources.earlierLog) {
        m_sources.earlierLog = [](int count) { return JournalLog::recentLines(count, getpid()); };
    }
}

BugReporter::BugReporter(ConfigManager& config, QObject* parent)
    : BugReporter(
          Sources{{}, [&config] { return QStringList{config.load().gateway.token}; }, nullptr, {}},
          parent) {}

BugReporter::~BugReporter() {
    m_lifetime.cancel();
}

void BugReporter::setBaseUrl(const QString& baseUrl) {
    m_baseUrl = baseUrl.isEmpty() ? SiteConfig::baseUrl() : baseUrl;
}

QVariantMap BugReporter::debugInfoMap() const {
    QVariantMap map;
    for (auto it = m_debugInfo.cbegin(); it != m_debugInfo.cend(); ++it) {
        map.insert(it.key(), it.value());
    }
    return map;
}

bool BugReporter::canSubmit(const QString& email, const QString& description) {
    return email.contains(QLatin1Char('@')) && !description.isEmpty();
}

Result<BugReportScreenshot> BugReporter::loadScreenshot(const QString& pathOrUrl) {
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    Result<QByteArray> data = readBoundedFile(path, kMaxScreenshotBytes);
    if (!data.ok()) {
        if (data.error().code == int(FileReadError::TooLarge)) {
            return Error{QStringLiteral("The image is larger than %1 MB.")
                             .arg(kMaxScreenshotBytes / (1024 * 1024))};
        }
        return data.error();
    }
    if (!isPng(*data) && !isJpeg(*data)) {
        return Error{QStringLiteral("Only PNG and JPEG images can be attached.")};
    }
    return BugReportScreenshot{std::move(data).value(), QFileInfo(path).fileName()};
}

QCoro::Task<BugReporter::DebugInfo> BugReporter::collectDebugInfo() {
    const CancellationToken alive = m_lifetime.token();
    const PermissionStates permissions = co_await m_sources.permissions();
    if (alive.isCancelled()) {
        co_return DebugInfo{};
    }
    // A named work item: GCC 12 destroys a temporary with captures in a co_await expression twice.
    std::function<QStringList()> readEarlier = [reader = m_sources.earlierLog] {
        return reader(kLogLineCount);
    };
    QStringList logLines = co_await runInBackground(std::move(readEarlier));
    if (alive.isCancelled()) {
        co_return DebugInfo{};
    }
    // This run's lines after the earlier runs', the newest kLogLineCount of them.
    logLines += m_sources.log->lines(kLogLineCount);
    logLines = logLines.mid(std::max<qsizetype>(0, logLines.size() - kLogLineCount));
    const QStringList forms = secretForms(m_sources.secrets());
    DebugInfo info{
        {QString::fromLatin1(kAppVersionKey), appVersion()},
        {QString::fromLatin1(kQtVersionKey), QString::fromLatin1(qVersion())},
        {QString::fromLatin1(kOsKey), operatingSystem(m_sources.osReleasePath)},
        {QString::fromLatin1(kMicrophoneKey), toString(permissions.microphone)},
        {QString::fromLatin1(kKeyboardAccessKey), toString(permissions.keyboardAccess)},
        {QString::fromLatin1(kScreenCaptureKey), toString(permissions.screenCapture)},
        {QString::fromLatin1(kLogKey), logLines.join(QLatin1Char('\n'))},
    };
    for (auto it = info.begin(); it != info.end(); ++it) {
        it.value() = redact(it.value(), forms);
    }
    if (info != m_debugInfo) {
        m_debugInfo = info;
        Q_EMIT debugInfoChanged();
    }
    co_return info;
}

void BugReporter::refreshDebugInfo() {
    QCoro::connect(collectDebugInfo(), this, [](const DebugInfo&) {});
}

QCoro::Task<std::optional<Error>> BugReporter::submit(BugReport report) {
    if (m_submitting) {
        co_return Error{QStringLiteral("A report is being sent already.")};
    }
    const CancellationToken alive = m_lifetime.token();
    setSubmitting(true);
    setLastError({});
    std::optional<Error> error = co_await post(std::move(report), alive);
    if (alive.isCancelled()) {
        co_return error;
    }
    if (error) {
        qCWarning(lcBugReport, "Bug report failed: %s", qPrintable(error->message));
        setLastError(failureText());
    } else {
        qCInfo(lcBugReport, "Bug report submitted");
    }
    setSubmitting(false);
    if (!error) {
        Q_EMIT submitted();
    }
    co_return error;
}

QCoro::Task<std::optional<Error>> BugReporter::post(BugReport report, CancellationToken token) {
    const QUrl url = SiteConfig::endpoint(m_baseUrl, QStringLiteral("/api/bug-report"));
    if (!url.isValid()) {
        co_return Error{QStringLiteral("The web service's address is not an http(s) URL.")};
    }
    const QStringList forms = secretForms(m_sources.secrets());
    QJsonObject debugInfo;
    for (auto it = report.debugInfo.cbegin(); it != report.debugInfo.cend(); ++it) {
        debugInfo.insert(redact(it.key(), forms), redact(it.value(), forms));
    }
    QJsonObject body{
        {QStringLiteral("email"), redact(report.email, forms)},
        {QStringLiteral("description"), redact(report.description, forms)},
        {QStringLiteral("debugInfo"), debugInfo},
    };
    if (report.screenshot) {
        if (report.screenshot->size() > kMaxScreenshotBytes) {
            co_return Error{QStringLiteral("The image is larger than %1 MB.")
                                .arg(kMaxScreenshotBytes / (1024 * 1024))};
        }
        body.insert(QStringLiteral("screenshot"),
                    QString::fromLatin1(report.screenshot->toBase64()));
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(m_timeoutMs);
    QNetworkReply* reply =
        m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    co_await waitForSignal(reply, &QNetworkReply::finished, token);
    if (token.isCancelled()) {
        co_return Error{QStringLiteral("Cancelled")};
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all: refused, timed out, TLS failure.
        co_return Error{reply->errorString(), int(reply->error())};
    }
    if (status.toInt() != 200) {
        co_return Error{serverErrorText(), status.toInt()};
    }
    co_return std::nullopt;
}

void BugReporter::setSubmitting(bool submitting) {
    if (m_submitting != submitting) {
        m_submitting = submitting;
        Q_EMIT isSubmittingChanged();
    }
}

void BugReporter::setLastError(const QString& error) {
    if (m_lastError != error) {
        m_lastError = error;
        Q_EMIT lastErrorChanged();
    }
}

} // namespace wispen
