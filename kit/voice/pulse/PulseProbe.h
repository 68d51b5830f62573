#pragma once

namespace wispen {

// What the audio server says about inputs; asked with a short-lived connection.
struct PulseProbe {
    enum class Server { Unreachable, Refused, Reachable };
    Server server = Server::Unreachable;
    // Sources that are not monitors of an output.
    int inputSources = 0;

    // Blocks the calling thread (at most about `timeoutMs`): call it off the main thread.
    static PulseProbe run(int timeoutMs = 3000);
};

} // namespace wispen
