#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"
#include "gateway/ConnectionState.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace wispen {

class ConfigManager;

// The gateway step of the welcome flow: whether a gateway on this machine answered, the choice of
// a remote one, the approval of this device, and going on once connected. It never probes by
// itself: it follows the gateway client's connection state (setConnectionState()) and starts an
// attempt only when the user asks. Its state starts anew each time the step is shown.
class GatewaySetupModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The welcome flow provides the gateway setup")
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY phaseChanged)
    Q_PROPERTY(QString requestId READ requestId NOTIFY phaseChanged)
    Q_PROPERTY(QString cliCommand READ cliCommand NOTIFY phaseChanged)
    Q_PROPERTY(QString agentCommand READ agentCommand NOTIFY phaseChanged)
    Q_PROPERTY(bool isRemote READ isRemote WRITE setRemote NOTIFY isRemoteChanged)
    Q_PROPERTY(QString remoteURL READ remoteURL WRITE setRemoteURL NOTIFY remoteURLChanged)
    Q_PROPERTY(QString remoteToken READ remoteToken WRITE setRemoteToken NOTIFY remoteTokenChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY remoteURLChanged)
    Q_PROPERTY(QString copiedField READ copiedField NOTIFY copiedFieldChanged)

public:
    enum class Phase { Checking, Form, Connecting, Connected, PairingRequired, Failed };
    Q_ENUM(Phase)

    static const QString kRefused; // "Connection refused — check the URL and try again"
    static constexpr Clock::Duration kCopiedMarkTime = std::chrono::seconds(2);

    // `connectGateway` starts an attempt with the given gateway (the client's connect());
    // `setClipboard` replaces the clipboard's text.
    GatewaySetupModel(Clock& clock,
                      ConfigManager& config,
                      std::function<void(const GatewayConfig&)> connectGateway,
                      std::function<void(const QString&)> setClipboard,
                      QObject* parent = nullptr);
    ~GatewaySetupModel() override;
    Q_DISABLE_COPY_MOVE(GatewaySetupModel)

    // The client's state, once when the step is shown and at every change.
    void setConnectionState(const ConnectionState& state);

    Phase phase() const { return m_phase; }
    QString failureMessage() const { return m_failure; }
    QString requestId() const { return m_requestId; }
    QString cliCommand() const;
    QString agentCommand() const;
    bool isRemote() const { return m_isRemote; }
    void setRemote(bool remote);
    QString remoteURL() const { return m_remoteURL; }
    void setRemoteURL(const QString& url);
    QString remoteToken() const { return m_remoteToken; }
    void setRemoteToken(const QString& token);
    bool canConnect() const { return !m_remoteURL.trimmed().isEmpty(); }
    QString copiedField() const { return m_copiedField; }

    // "Use a remote gateway instead".
    Q_INVOKABLE void useRemote();
    // "Retry" in the local form: the default local gateway, its token from the gateway's own
    // configuration.
    Q_INVOKABLE void retryLocal();
    // "Connect" in the remote form: the URL and token exactly as typed.
    Q_INVOKABLE void connectRemote();
    // "Cancel" while connecting, "Try Again" after a failure: back to the form (an attempt goes
    // on in the background).
    Q_INVOKABLE void backToForm();
    // The copy buttons of the pairing commands: "cli" or "agent".
    Q_INVOKABLE void copyCommand(const QString& field);

Q_SIGNALS:
    void phaseChanged();
    void isRemoteChanged();
    void remoteURLChanged();
    void remoteTokenChanged();
    void copiedFieldChanged();

private:
    void setPhase(Phase phase, const QString& text = {});
    void refused();
    void attempt(const GatewayConfig& gateway, bool reloadToken);
    QCoro::Task<> clearCopiedMark(QString field, CancellationToken token);

    Clock& m_clock;
    ConfigManager& m_config;
    std::function<void(const GatewayConfig&)> m_connect;
    std::function<void(const QString&)> m_setClipboard;

    Phase m_phase = Phase::Checking;
    QString m_failure;
    QString m_requestId;
    bool m_isRemote = false;
    QString m_remoteURL;
    QString m_remoteToken;
    QString m_copiedField;
    bool m_userInitiated = false;
    TaskHandle m_copiedTask;
};

} // namespace wispen
