#include "gateway/GatewayError.h"

namespace wispen::GatewayError {

Error rpc(const QString& method, const QString& message) {
    return Error{QStringLiteral("RPC ") + method + QStringLiteral(" failed: ") + message, Rpc};
}

Error missingField(const QString& field) {
    return Error{QStringLiteral("Missing field: ") + field, MissingField};
}

Error cancelled() {
    return Error{QStringLiteral("Request cancelled: the gateway connection was closed"), Cancelled};
}

Error agentFailed(const QString& message) {
    return Error{message, AgentFailed};
}

} // namespace wispen::GatewayError
