#pragma once

#include "gateway/ConnectionState.h"

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace wispen {

class KeySource;
class ParakeetModelManager;
class SessionCoordinator;
class SettingsEditor;
class SpeechTranscriber;
struct AppConfig;
struct KeyEvent;

// The settings window: the gateway, the push-to-talk key, the auto-send delay and the session
// mode, the engine with the local model's progress, the connection with its pairing shortcut,
// the configured agents, starting at login, and the ways to the welcome flow, the bug report
// and the configuration folder. There is no Save button: the edited settings save themselves
// (SettingsEditor) and take effect at once. Main thread only.
class PreferencesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the preferences")
    // The edited settings (saved 0.3 s after the last change).
    Q_PROPERTY(bool isRemote READ isRemote WRITE setRemote NOTIFY isRemoteChanged)
    Q_PROPERTY(QString remoteURL READ remoteURL WRITE setRemoteURL NOTIFY remoteURLChanged)
    Q_PROPERTY(QString remoteToken READ remoteToken WRITE setRemoteToken NOTIFY remoteTokenChanged)
    Q_PROPERTY(int hotkeyCode READ hotkeyCode WRITE setHotkeyCode NOTIFY hotkeyCodeChanged)
    Q_PROPERTY(QVariantList keyOptions READ keyOptions NOTIFY hotkeyCodeChanged)
    Q_PROPERTY(bool canCaptureKey READ canCaptureKey CONSTANT)
    Q_PROPERTY(bool capturingKey READ capturingKey NOTIFY capturingKeyChanged)
    Q_PROPERTY(double sendDelay READ sendDelay WRITE setSendDelay NOTIFY sendDelayChanged)
    Q_PROPERTY(QString delayLabel READ delayLabel NOTIFY sendDelayChanged)
    Q_PROPERTY(QString delayDescription READ delayDescription NOTIFY sendDelayChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
    // Applied at once, kept where they live (the coordinator, the transcriber).
    Q_PROPERTY(bool standalone READ standalone WRITE setStandalone NOTIFY standaloneChanged)
    Q_PROPERTY(QString sessionDescription READ sessionDescription NOTIFY standaloneChanged)
    Q_PROPERTY(QString engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(QString engineDescription READ engineDescription NOTIFY engineChanged)
    Q_PROPERTY(QString modelState READ modelState NOTIFY modelChanged)
    Q_PROPERTY(QString modelText READ modelText NOTIFY modelChanged)
    Q_PROPERTY(QString modelDetail READ modelDetail NOTIFY modelChanged)
    Q_PROPERTY(double modelProgress READ modelProgress NOTIFY modelChanged)
    // The connection.
    Q_PROPERTY(QString connectionKind READ connectionKind NOTIFY connectionChanged)
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY connectionChanged)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY connectionChanged)
    // The agents of config.json: name, channel, triggers.
    Q_PROPERTY(QVariantList agents READ agents NOTIFY agentsChanged)
    Q_PROPERTY(
        bool startsAtLogin READ startsAtLogin WRITE setStartsAtLogin NOTIFY startsAtLoginChanged)
    Q_PROPERTY(QString autostartError READ autostartError NOTIFY startsAtLoginChanged)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    // Where the window's buttons lead; the application provides them.
    struct Actions {
        std::function<void(const QString&)> setClipboard;
        std::function<void()> showPermissions;
        std::function<void()> showGettingStarted;
        std::function<void()> reportIssue;
        std::function<void()> openConfigFolder;
        // Starting at login: read, and change (an error text, empty when done).
        std::function<bool()> startsAtLogin;
        std::function<QString(bool)> setStartsAtLogin;
    };

    PreferencesModel(SettingsEditor& settings,
                     SessionCoordinator& coordinator,
                     SpeechTranscriber& transcriber,
                     KeySource* keySource,
                     std::function<AppConfig()> loadConfig,
                     QString version,
                     Actions actions,
                     QObject* parent = nullptr);
    ~PreferencesModel() override;
    Q_DISABLE_COPY_MOVE(PreferencesModel)

    // The window opens: the fields are read from config.json again.
    Q_INVOKABLE void load();
    void setConnectionState(const ConnectionState& state);

    bool isRemote() const;
    void setRemote(bool remote);
    QString remoteURL() const;
    void setRemoteURL(const QString& url);
    QString remoteToken() const;
    void setRemoteToken(const QString& token);
    int hotkeyCode() const;
    void setHotkeyCode(int keyCode);
    // The four named keys, and the configured key when it is another: {code, name}.
    QVariantList keyOptions() const;
    bool canCaptureKey() const;
    bool capturingKey() const { return m_capturing; }
    double sendDelay() const;
    void setSendDelay(double seconds);
    QString delayLabel() const { return delayLabel(sendDelay()); }
    QString delayDescription() const { return delayDescription(sendDelay()); }
    QString saveError() const;

    bool standalone() const;
    void setStandalone(bool standalone);
    QString sessionDescription() const;
    QString engine() const;
    void setEngine(const QString& engine);
    QString engineDescription() const;
    // "notStarted", "downloading", "ready", "failed".
    QString modelState() const;
    QString modelText() const;
    // What the download is busy with: "Downloading 1.2 of 2.5 GB", "Converting 40 %", …
    QString modelDetail() const;
    // 0–1 while a stage with progress runs, else -1.
    double modelProgress() const;

    QString connectionKind() const;
    QString connectionText() const;
    QColor dotColor() const;

    QVariantList agents() const { return m_agents; }
    bool startsAtLogin() const;
    void setStartsAtLogin(bool starts);
    QString autostartError() const { return m_autostartError; }
    QString version() const { return m_version; }

    // "Manual", "Instant", "7s".
    static QString delayLabel(double seconds);
    static QString delayDescription(double seconds);
    static QString engineDescription(const QString& engine, bool modelReady);

    // "Press a key…": the next key the key source sees becomes the push-to-talk key.
    Q_INVOKABLE void captureKey();
    Q_INVOKABLE void cancelKeyCapture();
    // The approve command of the pending pairing request.
    Q_INVOKABLE void copyApproveCommand();
    Q_INVOKABLE void showPermissions();
    Q_INVOKABLE void showGettingStarted();
    Q_INVOKABLE void reportIssue();
    Q_INVOKABLE void openConfigFolder();

Q_SIGNALS:
    void isRemoteChanged();
    void remoteURLChanged();
    void remoteTokenChanged();
    void hotkeyCodeChanged();
    void capturingKeyChanged();
    void sendDelayChanged();
    void saveErrorChanged();
    void standaloneChanged();
    void engineChanged();
    void modelChanged();
    void connectionChanged();
    void agentsChanged();
    void startsAtLoginChanged();

private:
    void keyCaptured(const KeyEvent& event);
    void setCapturing(bool capturing);

    SettingsEditor& m_settings;
    SessionCoordinator& m_coordinator;
    SpeechTranscriber& m_transcriber;
    KeySource* m_keySource;
    std::function<AppConfig()> m_loadConfig;
    QString m_version;
    Actions m_actions;

    ConnectionState m_connection;
    QVariantList m_agents;
    QString m_autostartError;
    bool m_capturing = false;
    QMetaObject::Connection m_captureConnection;
};

} // namespace wispen
