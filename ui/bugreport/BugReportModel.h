#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wispen {

class BugReporter;

// The bug report form: an e-mail address, what happened, an optional screenshot (dropped or
// chosen), and the debug information gathered when the form opens. After a report is accepted
// the form thanks the user and closes itself 1.5 s later; a failure keeps every field for
// another try. Main thread only.
class BugReportModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the bug report")
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY formChanged)
    Q_PROPERTY(QString screenshotName READ screenshotName NOTIFY formChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY formChanged)
    Q_PROPERTY(bool submitting READ submitting NOTIFY formChanged)
    Q_PROPERTY(bool submitted READ submitted NOTIFY formChanged)
    Q_PROPERTY(QString error READ error NOTIFY formChanged)
    // {key, value} rows sorted by key.
    Q_PROPERTY(QVariantList debugRows READ debugRows NOTIFY debugRowsChanged)

public:
    static constexpr Clock::Duration kCloseDelay = std::chrono::milliseconds(1500);

    BugReportModel(Clock& clock, BugReporter& reporter, QObject* parent = nullptr);
    ~BugReportModel() override;
    Q_DISABLE_COPY_MOVE(BugReportModel)

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString description() const { return m_description; }
    void setDescription(const QString& description);
    QString screenshotName() const { return m_screenshotName; }
    bool canSend() const;
    bool submitting() const { return m_submitting; }
    bool submitted() const { return m_submitted; }
    QString error() const { return m_error; }
    QVariantList debugRows() const;

    // The form opened: the debug information is gathered afresh.
    Q_INVOKABLE void refresh();
    // A dropped or chosen file (a path or a file: URL); an unreadable one changes nothing and
    // says why.
    Q_INVOKABLE void attachScreenshot(const QString& pathOrUrl);
    Q_INVOKABLE void removeScreenshot();
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void formChanged();
    void debugRowsChanged();
    // The form is done (sent and thanked) and its window may close.
    void dismissRequested();

private:
    QCoro::Task<> send(CancellationToken token);

    Clock& m_clock;
    BugReporter& m_reporter;
    QString m_email;
    QString m_description;
    std::optional<QByteArray> m_screenshot;
    QString m_screenshotName;
    bool m_submitting = false;
    bool m_submitted = false;
    QString m_error;
    TaskHandle m_sendTask;
};

} // namespace wispen
