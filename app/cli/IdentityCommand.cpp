#include "cli/Commands.h"
#include "identity/DeviceIdentity.h"

#include <QTextStream>

namespace wispen::cli {

// Prints the id and public key the gateway knows this device by, creating the identity on
// first use exactly as the app does. An identity that could not be stored is not this device's
// lasting identity: the command says why and fails instead of printing it.
int runIdentity(const QStringList& arguments) {
    if (!arguments.isEmpty()) {
        QTextStream(stderr) << "wispen identity: takes no arguments\nUsage: wispen identity\n";
        return Usage;
    }
    std::optional<Error> failure;
    const DeviceIdentity identity =
        DeviceIdentity::loadOrCreate(DeviceIdentity::defaultPath(), &failure);
    if (failure) {
        QTextStream(stderr) << "wispen identity: " << failure->message << "\n";
        return Failure;
    }
    QTextStream(stdout) << "Device ID:  " << identity.deviceId() << "\n"
                        << "Public key: " << toBase64Url(identity.publicKey()) << "\n";
    return Ok;
}

} // namespace wispen::cli
