#include "identity/DeviceIdentity.h"

#include "config/BoundedFile.h"
#include "config/PrivateFile.h"
#include "identity/Logging.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wispen {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
// device.json holds three short texts.
constexpr qint64 kMaxFileBytes = 64 * 1024;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const auto* bytesOf(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// An Ed25519 key from its raw 32 private bytes; null when they are not a valid raw key.
Pkey privateKeyFrom(const QByteArray& raw) {
    if (static_cast<size_t>(raw.size()) != kKeySize) {
        return nullptr;
    }
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), kKeySize));
}

QByteArray rawPublicKeyOf(EVP_PKEY* key) {
    QByteArray raw(kKeySize, Qt::Uninitialized);
    size_t length = kKeySize;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
        1) {
        return {};
    }
    raw.truncate(static_cast<qsizetype>(length));
    return raw;
}

QString prettyHostNameFromHostnamed() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return {};
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.hostname1"),
                                       QStringLiteral("/org/freedesktop/hostname1"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    // Short: the host name service may be missing (containers) or slow to start.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toString();
}

} // namespace

QJsonObject DeviceAuth::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("publicKey"), publicKey},
                       {QStringLiteral("signature"), signature},
                       {QStringLiteral("signedAt"), signedAt},
                       {QStringLiteral("nonce"), nonce}};
}

QString toBase64Url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> fromBase64Url(const QString& text) {
    QByteArray standard = text.toLatin1();
    if (QString::fromLatin1(standard) != text) {
        return std::nullopt; // characters outside Latin-1 are never base64
    }
    standard.replace('-', '+').replace('_', '/');
    if (const auto rest = standard.size() % 4; rest != 0) {
        standard.append(4 - rest, '=');
    }
    auto decoded =
        QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        return std::nullopt;
    }
    return decoded.decoded;
}

QString deviceIdFor(const QByteArray& publicKey) {
    return QString::fromLatin1(
        QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex());
}

DeviceIdentity::DeviceIdentity(QString deviceId, QByteArray publicKey, QByteArray privateKey)
    : m_deviceId(std::move(deviceId))
    , m_publicKey(std::move(publicKey))
    , m_privateKey(std::move(privateKey)) {}

DeviceIdentity DeviceIdentity::generate() {
    // An Ed25519 private key is 32 random bytes; the public key follows from them.
    QByteArray privateKey(kKeySize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(privateKey.data());
    if (RAND_priv_bytes(out, kKeySize) != 1) {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(privateKey.data()),
                                              kKeySize / sizeof(quint32));
    }
    const Pkey key = privateKeyFrom(privateKey);
    if (!key) {
        throw std::bad_alloc();
    }
    QByteArray publicKey = rawPublicKeyOf(key.get());
    QString deviceId = deviceIdFor(publicKey);
    return DeviceIdentity(std::move(deviceId), std::move(publicKey), std::move(privateKey));
}

Result<DeviceIdentity> DeviceIdentity::decode(const QByteArray& bytes) {
    const auto unusable = [](const QString& why) { return Error{why, Unusable}; };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return unusable(QStringLiteral("it is not a JSON object"));
    }
    const QJsonObject stored = document.object();
    const QJsonValue storedPrivate = stored.value(QLatin1String("privateKey"));
    const QJsonValue storedPublic = stored.value(QLatin1String("publicKey"));
    const QJsonValue storedId = stored.value(QLatin1String("deviceId"));
    if (!storedPrivate.isString() || !storedPublic.isString() || !storedId.isString()) {
        return unusable(QStringLiteral("deviceId, privateKey or publicKey is missing or not text"));
    }
    const auto privateKey = fromBase64Url(storedPrivate.toString());
    if (!privateKey) {
        return unusable(QStringLiteral("the private key is not base64"));
    }
    const auto publicKey = fromBase64Url(storedPublic.toString());
    if (!publicKey) {
        return unusable(QStringLiteral("the public key is not base64"));
    }
    const Pkey key = privateKeyFrom(*privateKey);
    if (!key) {
        qCWarning(lcDeviceIdentity, "Failed to load private key from device.json");
        return unusable(QStringLiteral("the private key is %1 bytes, not %2")
                            .arg(privateKey->size())
                            .arg(kKeySize));
    }
    if (static_cast<size_t>(publicKey->size()) != kKeySize) {
        return unusable(QStringLiteral("the public key is %1 bytes, not %2")
                            .arg(publicKey->size())
                            .arg(kKeySize));
    }
    // A public key of another pair would be refused by the gateway ("device signature invalid").
    if (rawPublicKeyOf(key.get()) != *publicKey) {
        return unusable(QStringLiteral("the public key does not belong to the private key"));
    }
    if (deviceIdFor(*publicKey) != storedId.toString()) {
        qCWarning(lcDeviceIdentity, "Device ID mismatch in device.json");
        return unusable(QStringLiteral("the device id does not match the public key"));
    }
    return DeviceIdentity(storedId.toString(), *publicKey, *privateKey);
}

Result<DeviceIdentity> DeviceIdentity::load(const QString& path) {
    const auto bytes = readBoundedFile(path, kMaxFileBytes);
    if (!bytes) {
        const bool missing = bytes.error().code == int(FileReadError::NotFound);
        return Error{bytes.error().message, missing ? Missing : Unusable};
    }
    return decode(*bytes);
}

std::optional<Error> DeviceIdentity::save(const DeviceIdentity& identity, const QString& path) {
    const QJsonObject stored{{QStringLiteral("deviceId"), identity.m_deviceId},
                             {QStringLiteral("privateKey"), toBase64Url(identity.m_privateKey)},
                             {QStringLiteral("publicKey"), toBase64Url(identity.m_publicKey)}};
    QDir().mkpath(QFileInfo(path).absolutePath()); // a failure shows in the write below
    return writePrivateFile(path, QJsonDocument(stored).toJson(QJsonDocument::Indented));
}

DeviceIdentity DeviceIdentity::loadOrCreate(const QString& path, std::optional<Error>* failure) {
    if (failure) {
        failure->reset();
    }
    auto loaded = load(path);
    if (loaded) {
        return std::move(loaded).value();
    }
    const auto fail = [failure](QString message) {
        qCWarning(lcDeviceIdentity, "%s", qPrintable(message));
        if (failure) {
            *failure = Error{std::move(message)};
        }
    };
    DeviceIdentity identity = generate();
    bool store = true;
    if (loaded.error().code == Unusable) {
        const QString reason = loaded.error().message;
        if (const auto kept = keepFileAside(path)) {
            qCWarning(lcDeviceIdentity,
                      "%s is unusable (%s); kept it as %s and made a new identity, which the "
                      "gateway must pair again",
                      qPrintable(path),
                      qPrintable(reason),
                      qPrintable(*kept));
        } else {
            // Overwriting it would lose the key for good.
            store = false;
            fail(QStringLiteral("%1 is unusable (%2) and could not be kept aside (%3); a new "
                                "identity is used for this run only")
                     .arg(path, reason, kept.error().message));
        }
    }
    if (store) {
        if (const auto error = save(identity, path)) {
            fail(QStringLiteral("Could not save the new device identity: %1; it is used for this "
                                "run only, and the next start makes another one")
                     .arg(error->message));
        }
    }
    qCInfo(lcDeviceIdentity,
           "Generated new device identity: %s...",
           qPrintable(identity.m_deviceId.left(12)));
    return identity;
}

DeviceAuth DeviceIdentity::sign(const QString& nonce,
                                const QString& clientId,
                                const QString& clientMode,
                                const QString& role,
                                const QStringList& scopes,
                                const QString& token,
                                qint64 signedAtMs) const {
    const QString payload = QStringList{QStringLiteral("v2"),
                                        m_deviceId,
                                        clientId,
                                        clientMode,
                                        role,
                                        scopes.join(QLatin1Char(',')),
                                        QString::number(signedAtMs),
                                        token,
                                        nonce}
                                .join(QLatin1Char('|'));
    const QByteArray message = payload.toUtf8();

    QByteArray signature(kSignatureSize, Qt::Uninitialized);
    size_t length = kSignatureSize;
    const Pkey key = privateKeyFrom(m_privateKey);
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(),
                       reinterpret_cast<unsigned char*>(signature.data()),
                       &length,
                       bytesOf(message),
                       static_cast<size_t>(message.size())) != 1) {
        // Only an allocation failure gets here: the key was checked when it was made or loaded.
        throw std::bad_alloc();
    }
    signature.truncate(static_cast<qsizetype>(length));
    return DeviceAuth{
        m_deviceId, toBase64Url(m_publicKey), toBase64Url(signature), signedAtMs, nonce};
}

QString DeviceIdentity::displayName() {
    QString name;
    if (const auto machineInfo = readBoundedFile(QStringLiteral("/etc/machine-info"), 64 * 1024)) {
        name = detail::prettyHostNameFromMachineInfo(*machineInfo);
    }
    if (name.trimmed().isEmpty()) {
        name = prettyHostNameFromHostnamed();
    }
    name = name.trimmed();
    return QStringLiteral("Wispen on ") + (name.isEmpty() ? QStringLiteral("Linux") : name);
}

namespace detail {

QString prettyHostNameFromMachineInfo(const QByteArray& machineInfo) {
    QString result;
    for (const QByteArray& rawLine : machineInfo.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || QStringView(line).left(eq).trimmed() != QLatin1String("PRETTY_HOSTNAME")) {
            continue;
        }
        const QString value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) &&
            value.endsWith(QLatin1Char('\''))) {
            result = value.mid(1, value.size() - 2);
            continue;
        }
        const bool quoted = value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
                            value.endsWith(QLatin1Char('"'));
        const QString body = quoted ? value.mid(1, value.size() - 2) : value;
        result.clear();
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (body[i] == QLatin1Char('\\') && i + 1 < body.size()) {
                ++i;
            }
            result.append(body[i]);
        }
    }
    return result;
}

} // namespace detail

} // namespace wispen
