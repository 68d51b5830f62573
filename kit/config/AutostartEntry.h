#pragma once

#include "async/Result.h"

#include <QObject>
#include <QString>

#include <optional>

namespace wispen {

// "Start Wispen when I log in": the XDG autostart entry $XDG_CONFIG_HOME/autostart/wispen.desktop
// (~/.config/autostart/ without XDG_CONFIG_HOME). Enabling writes the entry atomically with the
// running program's path; disabling removes it. An entry the desktop has switched off (Hidden=true
// or X-GNOME-Autostart-enabled=false) reads as disabled.
class AutostartEntry : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY isEnabledChanged)
    // Why the last change failed; empty after one that worked.
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    static constexpr qint64 kMaxEntryBytes = 64 * 1024;

    // $XDG_CONFIG_HOME/autostart/wispen.desktop.
    static QString defaultPath();
    // The running program: its absolute, canonical path.
    static QString defaultExecutable();
    // One argument of a desktop entry's Exec key, quoted and escaped as the Desktop Entry
    // Specification asks (double quotes around reserved characters, "%%" for "%", then the
    // escapes of a string value).
    static QString execArgument(const QString& argument);
    // The entry that starts `executable` at login.
    static QByteArray entryText(const QString& executable);

    explicit AutostartEntry(QString executable = defaultExecutable(),
                            QString path = defaultPath(),
                            QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(AutostartEntry)

    QString path() const { return m_path; }
    bool isEnabled() const { return m_enabled; }
    QString lastError() const { return m_lastError; }

    // Writes or removes the entry; on failure lastError says why and isEnabled stays as it was.
    void setEnabled(bool enabled);
    // The same, returning the error.
    std::optional<Error> apply(bool enabled);
    // Reads the entry again (another program may have changed it).
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void isEnabledChanged();
    void lastErrorChanged();

private:
    bool readEnabled() const;
    void setEnabledState(bool enabled);
    void setLastError(const QString& error);

    QString m_executable;
    QString m_path;
    bool m_enabled = false;
    QString m_lastError;
};

} // namespace wispen
