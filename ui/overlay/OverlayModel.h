#pragma once

#include "overlay/ConversationModel.h"
#include "overlay/ToolStepsModel.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace wispen {

class Clock;
class SessionCommandQueue;
class SessionCoordinator;
class SpeechTranscriber;

// What the overlay shows of the dictation, in types QML reads: the session coordinator's state,
// the live transcript, the progress lines and the conversation so far. Actions that move the
// dictation (send, cancel, dismiss) go through the command queue like the key's; edits of the
// waiting message go to the coordinator directly. Main thread only.
class OverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the overlay model")

    Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString committedText READ committedText NOTIFY transcriptChanged)
    Q_PROPERTY(QString volatileText READ volatileText NOTIFY transcriptChanged)
    Q_PROPERTY(QString editedTranscript READ editedTranscript WRITE setEditedTranscript NOTIFY
                   editedTranscriptChanged)
    Q_PROPERTY(QString sentTranscript READ sentTranscript NOTIFY sentTranscriptChanged)
    Q_PROPERTY(QString warning READ warning NOTIFY warningChanged)
    Q_PROPERTY(QString browserURL READ browserURL NOTIFY browserURLChanged)
    Q_PROPERTY(QString screenshot READ screenshot NOTIFY screenshotChanged)
    Q_PROPERTY(QString responseKind READ responseKind NOTIFY responseChanged)
    Q_PROPERTY(QString responseText READ responseText NOTIFY responseChanged)
    Q_PROPERTY(QString streamingReply READ streamingReply NOTIFY streamingReplyChanged)
    Q_PROPERTY(int countdown READ countdown NOTIFY countdownChanged)
    Q_PROPERTY(int countdownTotal READ countdownTotal NOTIFY countdownChanged)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY countdownChanged)
    Q_PROPERTY(QString agentName READ agentName NOTIFY agentChanged)
    Q_PROPERTY(int agentCount READ agentCount NOTIFY agentChanged)
    Q_PROPERTY(bool isLoadingHistory READ isLoadingHistory NOTIFY isLoadingHistoryChanged)
    Q_PROPERTY(bool hasSendStart READ hasSendStart NOTIFY timesChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY timesChanged)
    Q_PROPERTY(QString completedText READ completedText NOTIFY timesChanged)
    Q_PROPERTY(bool showEngineNudge READ showEngineNudge NOTIFY showEngineNudgeChanged)
    // A message the gateway connection lost and that waits to be sent again.
    Q_PROPERTY(bool canResend READ canResend NOTIFY canResendChanged)
    Q_PROPERTY(wispen::ToolStepsModel* steps READ steps CONSTANT)
    Q_PROPERTY(wispen::ConversationModel* history READ history CONSTANT)

public:
    OverlayModel(Clock& clock,
                 SessionCoordinator& coordinator,
                 SessionCommandQueue& commands,
                 SpeechTranscriber* transcriber,
                 QObject* parent = nullptr);
    ~OverlayModel() override;

    QString phase() const;
    QString committedText() const;
    QString volatileText() const;
    QString editedTranscript() const;
    void setEditedTranscript(const QString& text);
    QString sentTranscript() const;
    QString warning() const;
    QString browserURL() const;
    QString screenshot() const;
    QString responseKind() const;
    QString responseText() const;
    QString streamingReply() const;
    int countdown() const;
    int countdownTotal() const;
    QString sendLabel() const;
    QString agentName() const;
    int agentCount() const;
    bool isLoadingHistory() const;
    bool hasSendStart() const;
    QString elapsedText() const;
    QString completedText() const;
    bool showEngineNudge() const;
    bool canResend() const;
    ToolStepsModel* steps() { return &m_steps; }
    ConversationModel* history() { return &m_history; }

    // The overlay's actions.
    Q_INVOKABLE void confirmSend();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void selectNextAgent();
    // Any key press or plain click in the overlay: the countdown stops.
    Q_INVOKABLE void interaction();
    Q_INVOKABLE void switchToParakeet();
    Q_INVOKABLE void dismissEngineNudge();

Q_SIGNALS:
    void phaseChanged();
    void transcriptChanged();
    void editedTranscriptChanged();
    void sentTranscriptChanged();
    void warningChanged();
    void browserURLChanged();
    void screenshotChanged();
    void responseChanged();
    void streamingReplyChanged();
    void countdownChanged();
    void agentChanged();
    void isLoadingHistoryChanged();
    void timesChanged();
    void showEngineNudgeChanged();
    void canResendChanged();

private:
    qint64 secondsSinceSendStart() const;
    void updateTicking();

    Clock& m_clock;
    SessionCoordinator& m_coordinator;
    SessionCommandQueue& m_commands;
    QPointer<SpeechTranscriber> m_transcriber;
    ToolStepsModel m_steps;
    ConversationModel m_history;
    // Refreshes the elapsed time once a second, only while a reply is awaited.
    QTimer m_tick;
};

} // namespace wispen
