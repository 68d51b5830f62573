#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "config/AppConfig.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace wispen {

class ConfigManager;

// The settings a user edits in the preferences, and their automatic save: there is no Save
// button; every change of the gateway, the push-to-talk key or the send delay writes
// config.json 0.3 s after the last change (a burst of typing is one save), then hands the
// reloaded configuration to `onSaved` (the application reconnects the gateway and re-arms the
// key). The engine choice lives with the transcriber; a change of it also starts the save, so a
// choice made alone survives the next launch (which copies config.json's engine over it).
// Main thread only.
class SettingsEditor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRemote READ isRemote WRITE setRemote NOTIFY isRemoteChanged)
    Q_PROPERTY(QString remoteURL READ remoteURL WRITE setRemoteURL NOTIFY remoteURLChanged)
    Q_PROPERTY(QString remoteToken READ remoteToken WRITE setRemoteToken NOTIFY remoteTokenChanged)
    Q_PROPERTY(int hotkeyCode READ hotkeyCode WRITE setHotkeyCode NOTIFY hotkeyCodeChanged)
    Q_PROPERTY(double sendDelay READ sendDelay WRITE setSendDelay NOTIFY sendDelayChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)

public:
    static constexpr Clock::Duration kSaveDelay = std::chrono::milliseconds(300);
    static const QString kSaveFailed; // "Save failed"

    // `engine` gives the transcriber's current choice as stored ("auto", "apple", "parakeet").
    SettingsEditor(Clock& clock,
                   ConfigManager& config,
                   std::function<QString()> engine,
                   std::function<void(const AppConfig&)> onSaved,
                   QObject* parent = nullptr);
    ~SettingsEditor() override;
    Q_DISABLE_COPY_MOVE(SettingsEditor)

    // Reads the configuration into the fields. Changes before this are never saved.
    void load();
    bool isLoaded() const { return m_loaded; }

    bool isRemote() const { return m_isRemote; }
    void setRemote(bool remote);
    QString remoteURL() const { return m_remoteURL; }
    void setRemoteURL(const QString& url);
    QString remoteToken() const { return m_remoteToken; }
    void setRemoteToken(const QString& token);
    int hotkeyCode() const { return m_hotkeyCode; }
    void setHotkeyCode(int keyCode);
    double sendDelay() const { return m_sendDelay; }
    void setSendDelay(double seconds);
    QString saveError() const { return m_saveError.value_or(QString()); }

    // The transcriber's engine choice changed.
    void engineChanged();

    // Completes when the save scheduled last has run (at once when none is pending).
    QCoro::Task<> saved();

Q_SIGNALS:
    void isRemoteChanged();
    void remoteURLChanged();
    void remoteTokenChanged();
    void hotkeyCodeChanged();
    void sendDelayChanged();
    void saveErrorChanged();

private:
    void scheduleSave();
    QCoro::Task<> saveAfterDelay(CancellationToken token);
    void save();
    void setSaveError(const std::optional<QString>& error);

    Clock& m_clock;
    ConfigManager& m_config;
    std::function<QString()> m_engine;
    std::function<void(const AppConfig&)> m_onSaved;

    bool m_isRemote = false;
    QString m_remoteURL;
    QString m_remoteToken;
    int m_hotkeyCode = 54;
    double m_sendDelay = 5.0;
    std::optional<QString> m_saveError;
    // What local mode saves: the default local gateway, or the user's own one on this machine.
    GatewayConfig m_localGateway;
    bool m_loaded = false;
    TaskHandle m_saveTask;
};

} // namespace wispen
