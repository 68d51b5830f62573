#include "async/Clock.h"
#include "config/ConfigManager.h"
#include "gateway/ConnectionState.h"
#include "welcome/GatewaySetupModel.h"

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include <memory>

// The views under test come from the real Wispen.Ui module, linked in statically; its files are
// served from the resources.
Q_IMPORT_QML_PLUGIN(Wispen_UiPlugin)

// Plays the gateway client for the gateway step: the states it would report, and the attempts
// the step starts.
class ScriptedConnection : public QObject {
    Q_OBJECT
    Q_PROPERTY(int attempts MEMBER m_attempts NOTIFY attemptsChanged)
    Q_PROPERTY(QString clipboard MEMBER m_clipboard NOTIFY clipboardChanged)

public:
    explicit ScriptedConnection(wispen::GatewaySetupModel*& setup)
        : m_setup(setup) {}

    // "disconnected", "connecting", "connected", "pairingRequired" (text: the request id),
    // "authFailed" (text: the reason).
    Q_INVOKABLE void setState(const QString& kind, const QString& text = {}) {
        using wispen::ConnectionState;
        ConnectionState state = ConnectionState::disconnected();
        if (kind == QLatin1String("connecting")) {
            state = ConnectionState::connecting();
        } else if (kind == QLatin1String("connected")) {
            state = ConnectionState::connected();
        } else if (kind == QLatin1String("pairingRequired")) {
            state = ConnectionState::pairingRequired(text);
        } else if (kind == QLatin1String("authFailed")) {
            state = ConnectionState::authFailed(text);
        }
        m_setup->setConnectionState(state);
    }

    void attempted() {
        ++m_attempts;
        Q_EMIT attemptsChanged();
    }
    void copied(const QString& text) {
        m_clipboard = text;
        Q_EMIT clipboardChanged();
    }

Q_SIGNALS:
    void attemptsChanged();
    void clipboardChanged();

private:
    wispen::GatewaySetupModel*& m_setup;
    int m_attempts = 0;
    QString m_clipboard;
};

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        // The gateway step on a real model over config.json in a scratch folder.
        m_config = std::make_unique<wispen::ConfigManager>(m_clock, m_dir.path(), m_dir.path());
        m_connection = std::make_unique<ScriptedConnection>(m_setupPointer);
        m_setup = std::make_unique<wispen::GatewaySetupModel>(
            m_clock,
            *m_config,
            [this](const wispen::GatewayConfig&) { m_connection->attempted(); },
            [this](const QString& text) { m_connection->copied(text); });
        m_setupPointer = m_setup.get();
        engine->rootContext()->setContextProperty(QStringLiteral("gatewaySetup"), m_setup.get());
        engine->rootContext()->setContextProperty(QStringLiteral("connection"), m_connection.get());
    }

private:
    QTemporaryDir m_dir;
    wispen::SystemClock m_clock;
    std::unique_ptr<wispen::ConfigManager> m_config;
    wispen::GatewaySetupModel* m_setupPointer = nullptr;
    std::unique_ptr<ScriptedConnection> m_connection;
    std::unique_ptr<wispen::GatewaySetupModel> m_setup;
};

QUICK_TEST_MAIN_WITH_SETUP(wispen_qml, Setup)

#include "QmlTestMain.moc"
