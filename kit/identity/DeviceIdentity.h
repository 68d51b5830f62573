#pragma once

#include "async/Result.h"
#include "config/ConfigPaths.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace wispen {

// The proof of identity sent in the gateway handshake.
struct DeviceAuth {
    QString id;          // the device id
    QString publicKey;   // raw public key, unpadded URL-safe base64
    QString signature;   // 64-byte Ed25519 signature, unpadded URL-safe base64
    qint64 signedAt = 0; // milliseconds since 1970-01-01 UTC
    QString nonce;       // the nonce that was signed

    // The handshake's "device" object: id, publicKey, signature, signedAt (integer), nonce.
    QJsonObject toJson() const;

    bool operator==(const DeviceAuth&) const = default;
};

// This installation's Ed25519 signing identity, kept in device.json next to the configuration.
// An immutable value; the gateway pairs and trusts it by its device id.
class DeviceIdentity {
public:
    // Why load() or decode() gave no identity (the Error's code).
    enum LoadError { Missing = 1, Unusable = 2 };

    // The identity stored at `path`, or a new one saved there when the file is missing or
    // unusable. An unusable file (unreadable, not a regular file, inconsistent) is first kept
    // aside as "<path>.bad-<UTC time>", since it may hold the key this device was paired with,
    // and a warning says so. Never fails: a new identity that cannot be saved (or whose unusable
    // predecessor cannot be moved) is still returned for this run; the warning log and
    // `failure`, when given, say why.
    static DeviceIdentity loadOrCreate(const QString& path = defaultPath(),
                                       std::optional<Error>* failure = nullptr);
    static QString defaultPath() { return configDirectory() + QStringLiteral("/device.json"); }

    // "Wispen on " + the machine's pretty host name, or "Wispen on Linux" when it has none.
    static QString displayName();

    // A fresh random identity.
    static DeviceIdentity generate();
    // The identity in the file at `path` (a regular file of at most 64 KiB). Missing when there
    // is no file; Unusable, with the reason, for anything else that is not a consistent
    // identity.
    static Result<DeviceIdentity> load(const QString& path);
    // The identity in the bytes of a device.json: keys of 32 bytes each, the public key the one
    // the private key implies, the device id the public key's. Unusable with the reason
    // otherwise.
    static Result<DeviceIdentity> decode(const QByteArray& bytes);
    // Writes the identity to `path` (mode 0600, atomically); the error when that failed.
    static std::optional<Error> save(const DeviceIdentity& identity, const QString& path);

    // 64 lower-case hex digits: SHA-256 of the raw public key.
    const QString& deviceId() const { return m_deviceId; }
    // The raw 32-byte public key.
    const QByteArray& publicKey() const { return m_publicKey; }
    // The raw 32-byte private key.
    const QByteArray& privateKey() const { return m_privateKey; }

    // Signs the handshake payload
    // "v2|deviceId|clientId|clientMode|role|scope,scope|signedAt|token|nonce".
    DeviceAuth sign(const QString& nonce,
                    const QString& clientId,
                    const QString& clientMode,
                    const QString& role,
                    const QStringList& scopes,
                    const QString& token,
                    qint64 signedAtMs) const;

    bool operator==(const DeviceIdentity&) const = default;

private:
    DeviceIdentity(QString deviceId, QByteArray publicKey, QByteArray privateKey);

    QString m_deviceId;
    QByteArray m_publicKey;
    QByteArray m_privateKey;
};

// Standard base64 with "+" → "-", "/" → "_" and no "=" padding.
QString toBase64Url(const QByteArray& bytes);
// The reverse; also takes padded standard base64. Nothing when the text is not base64.
std::optional<QByteArray> fromBase64Url(const QString& text);

// Lower-case hex SHA-256 of `publicKey`.
QString deviceIdFor(const QByteArray& publicKey);

namespace detail {
// PRETTY_HOSTNAME from the text of /etc/machine-info (shell-style assignments); empty when unset.
QString prettyHostNameFromMachineInfo(const QByteArray& machineInfo);
} // namespace detail

} // namespace wispen
