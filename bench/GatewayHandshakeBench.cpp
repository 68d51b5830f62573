// Handshake time against the real OpenClaw gateway on loopback: from connect() to `connected`
// (socket open, challenge, signed handshake, hello-ok), with a fresh client each time.
// Usage: gateway-handshake-bench [COUNT]   (WISPEN_PEER_ENV names the peer's environment file)
#include "Await.h"
#include "PeerEnvironment.h"
#include "gateway/GatewayClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTextStream>

#include <algorithm>
#include <vector>

using namespace wispen;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("wispen.*.debug=false\nwispen.*.info=false"));
    QTextStream out(stdout);
    const auto peer = test::PeerEnvironment::fromEnvironment();
    if (!peer.isValid()) {
        out << "WISPEN_PEER_ENV is not set\n";
        return 2;
    }
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20;
    const GatewayConfig config{peer.value("WISPEN_PEER_URL"), peer.value("WISPEN_PEER_TOKEN")};
    const DeviceIdentity identity = DeviceIdentity::generate();

    SystemClock clock;
    std::vector<double> millis;
    for (int i = 0; i < count; ++i) {
        GatewayClient client(clock, identity);
        QElapsedTimer timer;
        timer.start();
        client.connect(config);
        if (!test::spinUntil([&] { return client.state() == ConnectionState::connected(); },
                             std::chrono::seconds(30))) {
            out << "connect " << i << " failed: " << client.state().description() << "\n";
            return 1;
        }
        millis.push_back(timer.nsecsElapsed() / 1e6);
        client.disconnect();
    }
    std::sort(millis.begin(), millis.end());
    out << "handshakes: " << count << " (first one pairs the new device)\n"
        << "median ms: " << millis[millis.size() / 2] << "\n"
        << "min ms: " << millis.front() << "\n"
        << "max ms: " << millis.back() << "\n";
    return 0;
}
