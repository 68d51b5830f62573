#include "gateway/ConnectionState.h"

namespace wispen {

QString ConnectionState::description() const {
    switch (kind) {
    case Kind::Disconnected:
        return QStringLiteral("disconnected");
    case Kind::Connecting:
        return QStringLiteral("connecting");
    case Kind::Connected:
        return QStringLiteral("connected");
    case Kind::PairingRequired:
        return QStringLiteral("pairingRequired(%1)").arg(text);
    case Kind::AuthFailed:
        return QStringLiteral("authFailed(%1)").arg(text);
    }
    return {};
}

} // namespace wispen
