#pragma once

#include <QMetaType>
#include <QString>

namespace wispen {

// The state of the connection to the gateway. Two states are equal when they are the same case
// with the same text (the pairing request id, or the reason of an auth failure).
struct ConnectionState {
    Q_GADGET

public:
    enum class Kind { Disconnected, Connecting, Connected, PairingRequired, AuthFailed };
    Q_ENUM(Kind)

    Kind kind = Kind::Disconnected;
    // PairingRequired: the request id an operator must approve; AuthFailed: why.
    QString text;

    static ConnectionState disconnected() { return {Kind::Disconnected, {}}; }
    static ConnectionState connecting() { return {Kind::Connecting, {}}; }
    static ConnectionState connected() { return {Kind::Connected, {}}; }
    static ConnectionState pairingRequired(QString requestId) {
        return {Kind::PairingRequired, std::move(requestId)};
    }
    static ConnectionState authFailed(QString reason) {
        return {Kind::AuthFailed, std::move(reason)};
    }

    QString requestId() const { return kind == Kind::PairingRequired ? text : QString(); }

    // "disconnected", "connecting", "connected", "pairingRequired(<id>)", "authFailed(<reason>)"
    QString description() const;

    bool operator==(const ConnectionState&) const = default;
};

} // namespace wispen

Q_DECLARE_METATYPE(wispen::ConnectionState)
