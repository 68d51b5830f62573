#pragma once

#include "async/Result.h"

namespace wispen {

// The errors gateway operations give their callers, as Result errors. The message is the text
// the interface shows; the code tells the cases apart.
namespace GatewayError {

enum Code : int {
    Rpc = 1,          // the gateway answered the request with an error
    MissingField = 2, // a successful answer lacked a field the operation needs
    Cancelled = 3,    // the connection was closed, replaced or shut down while waiting
    AgentFailed = 4,  // the agent run ended with status "error"
};

// "RPC " + method + " failed: " + message
Error rpc(const QString& method, const QString& message);
// "Missing field: " + field
Error missingField(const QString& field);
Error cancelled();
Error agentFailed(const QString& message);

} // namespace GatewayError

} // namespace wispen
