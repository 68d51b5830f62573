#pragma once

#include <QString>

namespace wispen {

// How an agent run ended, as waitForAgent() reports it.
struct AgentRunResult {
    // The reply text; empty when the gateway gave none.
    QString summary;
    // The gateway's status ("ok", …), or "unknown" when it gave none.
    QString status;

    bool operator==(const AgentRunResult&) const = default;
};

} // namespace wispen
