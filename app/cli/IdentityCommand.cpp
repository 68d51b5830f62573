#include "cli/Commands.h"
#include "identity/DeviceIdentity.h"

#include <QTextStream>

namespace wispen::cli {

// Prints the id and public key the gateway knows this device by, creating the identity on
// first use exactly as the app does.
int runIdentity(const QStringList& arguments) {
    if (!arguments.isEmpty()) {
        QTextStream(stderr) << "wispen identity: takes no arguments\nUsage: wispen identity\n";
        return Usage;
    }
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate();
    QTextStream(stdout) << "Device ID:  " << identity.deviceId() << "\n"
                        << "Public key: " << toBase64Url(identity.publicKey()) << "\n";
    return Ok;
}

} // namespace wispen::cli
