#include "BugReportModel.h"

#include "Logging.h"
#include "bugreport/BugReporter.h"

#include <QVariantMap>

namespace wispen {

BugReportModel::BugReportModel(Clock& clock, BugReporter& reporter, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_reporter(reporter) {
    connect(&reporter, &BugReporter::debugInfoChanged, this, &BugReportModel::debugRowsChanged);
}

BugReportModel::~BugReportModel() = default;

void BugReportModel::setEmail(const QString& email) {
    if (m_email != email) {
        m_email = email;
        Q_EMIT formChanged();
    }
}

void BugReportModel::setDescription(const QString& description) {
    if (m_description != description) {
        m_description = description;
        Q_EMIT formChanged();
    }
}

bool BugReportModel::canSend() const {
    return BugReporter::canSubmit(m_email, m_description) && !m_submitting && !m_submitted;
}

QVariantList BugReportModel::debugRows() const {
    QVariantList rows;
    const BugReporter::DebugInfo info = m_reporter.debugInfo();
    // QMap keeps its keys sorted.
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        rows.append(
            QVariantMap{{QStringLiteral("key"), it.key()}, {QStringLiteral("value"), it.value()}});
    }
    return rows;
}

void BugReportModel::refresh() {
    m_reporter.refreshDebugInfo();
}

void BugReportModel::attachScreenshot(const QString& pathOrUrl) {
    auto screenshot = BugReporter::loadScreenshot(pathOrUrl);
    if (!screenshot) {
        qCInfo(lcWindows, "Screenshot not attached: %s", qPrintable(screenshot.error().message));
        m_error = screenshot.error().message;
        Q_EMIT formChanged();
        return;
    }
    m_screenshot = screenshot->data;
    m_screenshotName = screenshot->name;
    m_error.clear();
    Q_EMIT formChanged();
}

void BugReportModel::removeScreenshot() {
    m_screenshot.reset();
    m_screenshotName.clear();
    Q_EMIT formChanged();
}

void BugReportModel::submit() {
    if (!canSend()) {
        return;
    }
    m_submitting = true;
    m_error.clear();
    Q_EMIT formChanged();
    m_sendTask.start([this](CancellationToken token) { return send(token); });
}

QCoro::Task<> BugReportModel::send(CancellationToken token) {
    const std::optional<Error> failure = co_await m_reporter.submit(
        BugReport{m_email, m_description, m_reporter.debugInfo(), m_screenshot});
    if (token.isCancelled()) {
        co_return;
    }
    if (failure) {
        m_error = BugReporter::failureText();
        m_submitting = false;
        Q_EMIT formChanged();
        co_return;
    }
    m_submitted = true;
    Q_EMIT formChanged();
    co_await m_clock.sleep(kCloseDelay, token);
    m_submitting = false;
    Q_EMIT formChanged();
    if (!token.isCancelled()) {
        Q_EMIT dismissRequested();
    }
}

} // namespace wispen
