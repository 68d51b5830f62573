#include "config/AutostartEntry.h"

#include "config/BoundedFile.h"
#include "config/ConfigPaths.h"
#include "config/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace wispen {

QString AutostartEntry::defaultPath() {
    return xdgConfigHome() + QStringLiteral("/autostart/wispen.desktop");
}

QString AutostartEntry::defaultExecutable() {
    const QString path = QCoreApplication::instance() != nullptr
                             ? QCoreApplication::applicationFilePath()
                             : QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString AutostartEntry::execArgument(const QString& argument) {
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString quoted = argument;
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    const bool needsQuotes =
        argument.isEmpty() || std::any_of(argument.cbegin(), argument.cend(), [](QChar c) {
            return kReserved.contains(c);
        });
    if (needsQuotes) {
        QString inner;
        for (const QChar c : quoted) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\')) {
                inner.append(QLatin1Char('\\'));
            }
            inner.append(c);
        }
        quoted = QLatin1Char('"') + inner + QLatin1Char('"');
    }
    // The Exec value is a string value: its own escapes apply on top of the quoting.
    QString escaped;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\')) {
            escaped.append(QLatin1String("\\\\"));
        } else if (c == QLatin1Char('\n')) {
            escaped.append(QLatin1String("\\n"));
        } else if (c == QLatin1Char('\t')) {
            escaped.append(QLatin1String("\\t"));
        } else if (c == QLatin1Char('\r')) {
            escaped.append(QLatin1String("\\r"));
        } else {
            escaped.append(c);
        }
    }
    return escaped;
}

QByteArray AutostartEntry::entryText(const QString& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Wispen\n"
                          "Comment=Hold a key, speak, and send what you said to your AI agent\n"
                          "Exec=%1\n"
                          "Icon=wispen\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(executable))
        .toUtf8();
}

AutostartEntry::AutostartEntry(QString executable, QString path, QObject* parent)
    : QObject(parent)
    , m_executable(std::move(executable))
    , m_path(std::move(path))
    , m_enabled(readEnabled()) {}

bool AutostartEntry::readEnabled() const {
    const Result<QByteArray> content = readBoundedFile(m_path, kMaxEntryBytes);
    if (!content.ok()) {
        return false;
    }
    bool inMainGroup = false;
    for (const QByteArray& raw : content->split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inMainGroup || equals < 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

std::optional<Error> AutostartEntry::apply(bool enabled) {
    std::optional<Error> error;
    if (enabled) {
        if (m_executable.isEmpty() || !QFileInfo(m_executable).isAbsolute()) {
            error = Error{QStringLiteral("The program's own path is not known.")};
        } else if (!QDir().mkpath(QFileInfo(m_path).absolutePath())) {
            error =
                Error{QStringLiteral("Could not create %1.").arg(QFileInfo(m_path).absolutePath())};
        } else {
            QSaveFile file(m_path);
            if (!file.open(QIODevice::WriteOnly) || file.write(entryText(m_executable)) < 0 ||
                !file.commit()) {
                error =
                    Error{QStringLiteral("Could not write %1: %2").arg(m_path, file.errorString())};
            }
        }
    } else {
        QFile file(m_path);
        if ((file.exists() || QFileInfo(m_path).isSymLink()) && !file.remove()) {
            error =
                Error{QStringLiteral("Could not remove %1: %2").arg(m_path, file.errorString())};
        }
    }
    if (error) {
        qCWarning(lcConfig, "Autostart entry: %s", qPrintable(error->message));
        setLastError(error->message);
    } else {
        setLastError({});
    }
    setEnabledState(readEnabled());
    return error;
}

void AutostartEntry::setEnabled(bool enabled) {
    apply(enabled);
}

void AutostartEntry::refresh() {
    setEnabledState(readEnabled());
}

void AutostartEntry::setEnabledState(bool enabled) {
    if (m_enabled != enabled) {
        m_enabled = enabled;
        Q_EMIT isEnabledChanged();
    }
}

void AutostartEntry::setLastError(const QString& error) {
    if (m_lastError != error) {
        m_lastError = error;
        Q_EMIT lastErrorChanged();
    }
}

} // namespace wispen
