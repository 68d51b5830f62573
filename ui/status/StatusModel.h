#pragma once

#include "gateway/ConnectionState.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace wispen {

// What the tray menu says about the running instance: the gateway connection as a coloured dot
// and a text, the local model's line, and the DEV badge of a configuration with its own API base.
class StatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the status model")
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY connectionChanged)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY connectionChanged)
    Q_PROPERTY(QString modelStatus READ modelStatus NOTIFY modelStatusChanged)
    Q_PROPERTY(bool showDevBadge READ showDevBadge NOTIFY showDevBadgeChanged)

public:
    explicit StatusModel(QObject* parent = nullptr);

    // "Connected", "Connecting...", "Disconnected", "Pairing Required", "Auth Failed: " + reason.
    static QString connectionText(const ConnectionState& state);
    // green, yellow, red, orange, red.
    static QColor dotColor(const ConnectionState& state);

    QString connectionText() const { return connectionText(m_connection); }
    QColor dotColor() const { return dotColor(m_connection); }
    QString modelStatus() const { return m_modelStatus; }
    bool showDevBadge() const { return m_showDevBadge; }

    void setConnectionState(const ConnectionState& state);
    void setModelStatus(const QString& status);
    void setShowDevBadge(bool show);

Q_SIGNALS:
    void connectionChanged();
    void modelStatusChanged();
    void showDevBadgeChanged();

private:
    ConnectionState m_connection;
    QString m_modelStatus = QStringLiteral("Loading models...");
    bool m_showDevBadge = false;
};

} // namespace wispen
