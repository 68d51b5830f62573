#include "identity/DeviceIdentity.h"

#include "Ed25519Check.h"
#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wispen;
using wispen::test::LogCapture;
using wispen::test::verifiesEd25519;

namespace wispen {
void PrintTo(const DeviceIdentity& identity, std::ostream* os) {
    *os << "DeviceIdentity(" << identity.deviceId().toStdString() << ")";
}
} // namespace wispen

namespace {

constexpr auto kCategory = "wispen.device-identity";

class DeviceIdentityTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.path() + QStringLiteral("/wispen/device.json"); }

    QJsonObject storedFile() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }
    void writeStored(const QJsonObject& stored) {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(stored).toJson());
    }

    QTemporaryDir m_dir;
};

TEST_F(DeviceIdentityTest, FirstRunGeneratesSavesAndLogsThenLoadsTheSame) {
    LogCapture logs;
    const DeviceIdentity first = DeviceIdentity::loadOrCreate(path());

    EXPECT_EQ(first.publicKey().size(), 32);
    EXPECT_EQ(first.privateKey().size(), 32);
    EXPECT_EQ(first.deviceId(), deviceIdFor(first.publicKey()));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first.deviceId()).hasMatch());
    EXPECT_EQ(
        logs.messages(kCategory),
        QStringList{
            QStringLiteral("Generated new device identity: %1...").arg(first.deviceId().left(12))});

    // Pretty-printed, keys sorted, unpadded URL-safe base64.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_EQ(
        text,
        QStringLiteral("{\n    \"deviceId\": \"%1\",\n    \"privateKey\": \"%2\",\n    "
                       "\"publicKey\": \"%3\"\n}\n")
            .arg(first.deviceId(), toBase64Url(first.privateKey()), toBase64Url(first.publicKey()))
            .toUtf8());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    logs.clear();
    EXPECT_EQ(DeviceIdentity::loadOrCreate(path()), first);
    EXPECT_TRUE(logs.messages(kCategory).isEmpty());
}

TEST_F(DeviceIdentityTest, GenerateSaveLoadRoundTripsAndReplacementStaysOwnerOnly) {
    const DeviceIdentity identity = DeviceIdentity::generate();
    EXPECT_NE(identity, DeviceIdentity::generate());
    ASSERT_TRUE(DeviceIdentity::save(identity, path()));
    EXPECT_EQ(DeviceIdentity::load(path()), identity);

    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    ASSERT_TRUE(DeviceIdentity::save(DeviceIdentity::generate(), path()));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DeviceIdentityTest, InconsistentFilesAreReplacedByANewIdentity) {
    const DeviceIdentity original = DeviceIdentity::generate();
    const DeviceIdentity other = DeviceIdentity::generate();
    const QJsonObject good{{"deviceId", original.deviceId()},
                           {"privateKey", toBase64Url(original.privateKey())},
                           {"publicKey", toBase64Url(original.publicKey())}};
    const auto changed = [&](const char* key, const QJsonValue& value) {
        QJsonObject o = good;
        if (value.isUndefined()) {
            o.remove(key);
        } else {
            o.insert(key, value);
        }
        return o;
    };
    const QString errorPrivate = QStringLiteral("Failed to load private key from device.json");
    const QString errorMismatch = QStringLiteral("Device ID mismatch in device.json");
    struct Case {
        const char* name;
        QJsonObject stored;
        QStringList errors; // error lines before the "Generated" line
    };
    const std::vector<Case> cases{
        {"upper-case device id",
         changed("deviceId", original.deviceId().toUpper()),
         {errorMismatch}},
        {"id of another key", changed("deviceId", other.deviceId()), {errorMismatch}},
        {"private key of 31 bytes",
         changed("privateKey", toBase64Url(original.privateKey().left(31))),
         {errorPrivate}},
        {"private key not base64", changed("privateKey", "abc*def"), {}},
        {"public key of impossible length", changed("publicKey", "abcde"), {}},
        {"missing device id", changed("deviceId", QJsonValue::Undefined), {}},
        {"device id not text", changed("deviceId", 5), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStored(c.stored);
        LogCapture logs;
        const DeviceIdentity loaded = DeviceIdentity::loadOrCreate(path());
        EXPECT_NE(loaded.deviceId(), original.deviceId());
        QStringList messages = logs.messages(kCategory);
        ASSERT_EQ(messages.size(), c.errors.size() + 1);
        EXPECT_TRUE(messages.takeLast().startsWith("Generated new device identity: "));
        EXPECT_EQ(messages, c.errors);
        // The new identity replaced the file.
        EXPECT_EQ(storedFile()["deviceId"].toString(), loaded.deviceId());
    }

    // Not JSON at all.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("garbage");
    file.close();
    EXPECT_NE(DeviceIdentity::loadOrCreate(path()).deviceId(), original.deviceId());
}

TEST_F(DeviceIdentityTest, AcceptsPaddedStandardBase64AndAForeignPublicKeyWithMatchingId) {
    // Find keys whose standard encoding shows "+" or "/" (it always ends in "=").
    DeviceIdentity identity = DeviceIdentity::generate();
    const auto hasSpecial = [](const QByteArray& b) {
        const QByteArray s = b.toBase64();
        return s.contains('+') || s.contains('/');
    };
    while (!hasSpecial(identity.privateKey()) || !hasSpecial(identity.publicKey())) {
        identity = DeviceIdentity::generate();
    }
    writeStored({{"deviceId", identity.deviceId()},
                 {"privateKey", QString::fromLatin1(identity.privateKey().toBase64())},
                 {"publicKey", QString::fromLatin1(identity.publicKey().toBase64())}});
    EXPECT_EQ(DeviceIdentity::load(path()), identity);

    // The public key is not checked against the private key: only the id must match it.
    const DeviceIdentity other = DeviceIdentity::generate();
    writeStored({{"deviceId", other.deviceId()},
                 {"privateKey", toBase64Url(identity.privateKey())},
                 {"publicKey", toBase64Url(other.publicKey())}});
    const auto loaded = DeviceIdentity::load(path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deviceId(), other.deviceId());
    EXPECT_EQ(loaded->publicKey(), other.publicKey());
    EXPECT_EQ(loaded->privateKey(), identity.privateKey());
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBothAlphabets) {
    const QByteArray bytes = QByteArray::fromHex("fbff3e00fe");
    EXPECT_EQ(bytes.toBase64(), "+/8+AP4=");
    EXPECT_EQ(toBase64Url(bytes), "-_8-AP4");
    EXPECT_EQ(fromBase64Url("-_8-AP4"), bytes);
    EXPECT_EQ(fromBase64Url("+/8+AP4="), bytes);
    EXPECT_EQ(fromBase64Url("+/8+AP4"), bytes);
    EXPECT_EQ(fromBase64Url(""), QByteArray());
    for (const char* bad : {"abcde", "ab*d", "ab cd", "a=bc", "é"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fromBase64Url(QString::fromUtf8(bad)), std::nullopt);
    }
}

TEST(DeviceIdentitySign, SignsExactlyThePayloadAndAnyChangeBreaksIt) {
    const DeviceIdentity identity = DeviceIdentity::generate();
    const DeviceAuth auth = identity.sign("nonce-1",
                                          "openclaw-linux",
                                          "ui",
                                          "operator",
                                          {"operator.read", "operator.write"},
                                          "tok",
                                          1'700'000'000'123);
    EXPECT_EQ(auth.id, identity.deviceId());
    EXPECT_EQ(auth.nonce, "nonce-1");
    EXPECT_EQ(auth.signedAt, 1'700'000'000'123);
    EXPECT_EQ(fromBase64Url(auth.publicKey), identity.publicKey());
    for (const QString& encoded : {auth.publicKey, auth.signature}) {
        EXPECT_FALSE(encoded.contains('+') || encoded.contains('/') || encoded.contains('='))
            << encoded.toStdString();
    }
    const QByteArray signature = *fromBase64Url(auth.signature);
    ASSERT_EQ(signature.size(), 64);

    const QStringList parts{"v2",
                            identity.deviceId(),
                            "openclaw-linux",
                            "ui",
                            "operator",
                            "operator.read,operator.write",
                            "1700000000123",
                            "tok",
                            "nonce-1"};
    EXPECT_TRUE(verifiesEd25519(identity.publicKey(), parts.join('|').toUtf8(), signature));
    for (int i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        QStringList changed = parts;
        changed[i] += QStringLiteral("x");
        EXPECT_FALSE(verifiesEd25519(identity.publicKey(), changed.join('|').toUtf8(), signature));
    }

    const QJsonObject json = auth.toJson();
    EXPECT_EQ(json.keys(), (QStringList{"id", "nonce", "publicKey", "signature", "signedAt"}));
    EXPECT_EQ(json["signedAt"].toInteger(), 1'700'000'000'123);
}

TEST(DeviceIdentitySign, EmptyScopesAndTokenLeaveEmptyParts) {
    const DeviceIdentity identity = DeviceIdentity::generate();
    const DeviceAuth auth = identity.sign("n", "c", "m", "r", {}, "", 42);
    const QByteArray payload =
        QStringLiteral("v2|%1|c|m|r||42||n").arg(identity.deviceId()).toUtf8();
    EXPECT_TRUE(verifiesEd25519(identity.publicKey(), payload, *fromBase64Url(auth.signature)));
}

TEST(DeviceIdentityDisplayName, ReadsThePrettyHostName) {
    struct Case {
        const char* name;
        QByteArray machineInfo;
        QString expected;
    };
    const std::vector<Case> cases{
        {"double quotes with escapes",
         "# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Work\\\" Laptop\"\n",
         "Ada's \"Work\" Laptop"},
        {"single quotes", "PRETTY_HOSTNAME='Büro PC'", "Büro PC"},
        {"bare value", "PRETTY_HOSTNAME=studio\nDEPLOYMENT=production\n", "studio"},
        {"unset", "CHASSIS=desktop\n", ""},
        {"empty", "PRETTY_HOSTNAME=\"\"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::prettyHostNameFromMachineInfo(c.machineInfo), c.expected);
    }
    EXPECT_TRUE(DeviceIdentity::displayName().startsWith("Wispen on "));
    EXPECT_GT(DeviceIdentity::displayName().size(), QStringLiteral("Wispen on ").size());
}

} // namespace
