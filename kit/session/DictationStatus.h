#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace wispen {

class GatewayClient;
class SessionCoordinator;

// Where the running instance stands, as status bars and scripts see it: the dictation's phase,
// the gateway connection, the transcript (sent, edited or live) and the reply. The session bus
// publishes it, `wispen status` prints it, the overlay's accessible description reads it.
struct DictationStatus {
    QString phase = QStringLiteral("idle");                   // as toString(SessionPhase)
    QString connectionState = QStringLiteral("disconnected"); // ConnectionState::description()
    QString transcript;
    QString response; // the reply, "error: " and the error's text, or empty while none

    bool operator==(const DictationStatus&) const = default;

    // The status of `coordinator` (idle when there is none yet) and the connection `connection`.
    static DictationStatus of(const SessionCoordinator* coordinator, const QString& connection);

    // {"phase", "connectionState", "transcript", "response"}; fromJson reads the same keys and
    // leaves missing ones at their defaults.
    QJsonObject toJson() const;
    static DictationStatus fromJson(const QJsonObject& object);
    // "phase: …\ngateway: …\ntranscript: …\nresponse: …\n"
    QString toText() const;
};

// Follows the gateway and, once attached, the coordinator and its transcript; statusChanged fires
// only when the value changes. Main thread only.
class DictationStatusMonitor : public QObject {
    Q_OBJECT

public:
    explicit DictationStatusMonitor(GatewayClient& gateway, QObject* parent = nullptr);

    // Starts following `coordinator` (an application makes it on first use).
    void attach(SessionCoordinator& coordinator);

    const DictationStatus& status() const { return m_status; }

Q_SIGNALS:
    void statusChanged();

private:
    void update();

    GatewayClient& m_gateway;
    QPointer<SessionCoordinator> m_coordinator;
    DictationStatus m_status;
};

} // namespace wispen
