#pragma once

#include <QByteArray>

namespace wispen::test {

// Verifies an Ed25519 signature with OpenSSL directly, independently of the identity code.
bool verifiesEd25519(const QByteArray& publicKey,
                     const QByteArray& message,
                     const QByteArray& signature);

} // namespace wispen::test
