#include "status/StatusModel.h"

namespace wispen {

StatusModel::StatusModel(QObject* parent)
    : QObject(parent) {}

QString StatusModel::connectionText(const ConnectionState& state) {
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
    case Kind::Connected:
        return QStringLiteral("Connected");
    case Kind::Connecting:
        return QStringLiteral("Connecting...");
    case Kind::Disconnected:
        return QStringLiteral("Disconnected");
    case Kind::PairingRequired:
        return QStringLiteral("Pairing Required");
    case Kind::AuthFailed:
        return QStringLiteral("Auth Failed: ") + state.text;
    }
    return {};
}

QColor StatusModel::dotColor(const ConnectionState& state) {
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
    case Kind::Connected:
        return QColor(0x34, 0xc7, 0x59);
    case Kind::Connecting:
        return QColor(0xff, 0xcc, 0x00);
    case Kind::PairingRequired:
        return QColor(0xff, 0x95, 0x00);
    case Kind::Disconnected:
    case Kind::AuthFailed:
        break;
    }
    return QColor(0xff, 0x3b, 0x30);
}

void StatusModel::setConnectionState(const ConnectionState& state) {
    if (m_connection != state) {
        m_connection = state;
        Q_EMIT connectionChanged();
    }
}

void StatusModel::setModelStatus(const QString& status) {
    if (m_modelStatus != status) {
        m_modelStatus = status;
        Q_EMIT modelStatusChanged();
    }
}

void StatusModel::setShowDevBadge(bool show) {
    if (m_showDevBadge != show) {
        m_showDevBadge = show;
        Q_EMIT showDevBadgeChanged();
    }
}

} // namespace wispen
