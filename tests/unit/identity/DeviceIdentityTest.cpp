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
#include <unistd.h>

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
    ASSERT_EQ(DeviceIdentity::save(identity, path()), std::nullopt);
    const auto loaded = DeviceIdentity::load(path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, identity);

    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    ASSERT_EQ(DeviceIdentity::save(DeviceIdentity::generate(), path()), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto missing = DeviceIdentity::load(m_dir.path() + "/nothing/device.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, DeviceIdentity::Missing);
}

// The unusable files kept aside in `folder`.
QStringList keptAside(const QString& folder) {
    return QDir(folder).entryList({"device.json.bad-*"}, QDir::Files | QDir::System);
}

TEST_F(DeviceIdentityTest, UnusableFilesAreKeptAsideAndReplacedByANewIdentity) {
    const DeviceIdentity original = DeviceIdentity::generate();
    const DeviceIdentity other = DeviceIdentity::generate();
    const QJsonObject good{{"deviceId", original.deviceId()},
                           {"privateKey", toBase64Url(original.privateKey())},
                           {"publicKey", toBase64Url(original.publicKey())}};
    const auto changed = [&](QJsonObject o, const char* key, const QJsonValue& value) {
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
        QByteArray file;
        QString reason;     // in the warning that the file was kept aside
        QStringList errors; // lines before that warning
    };
    const auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(); };
    const std::vector<Case> cases{
        {"upper-case device id",
         json(changed(good, "deviceId", original.deviceId().toUpper())),
         "the device id does not match the public key",
         {errorMismatch}},
        {"id of another key",
         json(changed(good, "deviceId", other.deviceId())),
         "the device id does not match the public key",
         {errorMismatch}},
        // The gateway would refuse its signatures ("device signature invalid").
        {"public key of another pair, with the id that matches it",
         json(changed(changed(good, "publicKey", toBase64Url(other.publicKey())),
                      "deviceId",
                      other.deviceId())),
         "the public key does not belong to the private key",
         {}},
        {"private key of 31 bytes",
         json(changed(good, "privateKey", toBase64Url(original.privateKey().left(31)))),
         "the private key is 31 bytes, not 32",
         {errorPrivate}},
        {"private key of 0 bytes",
         json(changed(good, "privateKey", "")),
         "the private key is 0 bytes, not 32",
         {errorPrivate}},
        {"public key of 3 bytes",
         json(changed(
             changed(good, "publicKey", "AAAA"), "deviceId", deviceIdFor(QByteArray(3, 0)))),
         "the public key is 3 bytes, not 32",
         {}},
        {"private key not base64",
         json(changed(good, "privateKey", "abc*def")),
         "the private key is not base64",
         {}},
        {"public key of impossible length",
         json(changed(good, "publicKey", "abcde")),
         "the public key is not base64",
         {}},
        {"missing device id",
         json(changed(good, "deviceId", QJsonValue::Undefined)),
         "deviceId, privateKey or publicKey is missing or not text",
         {}},
        {"device id not text",
         json(changed(good, "deviceId", 5)),
         "deviceId, privateKey or publicKey is missing or not text",
         {}},
        {"not JSON at all", "garbage", "it is not a JSON object", {}},
    };
    const QString folder = QFileInfo(path()).absolutePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        {
            QFile file(path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.file);
        }
        LogCapture logs;
        std::optional<Error> failure;
        const DeviceIdentity loaded = DeviceIdentity::loadOrCreate(path(), &failure);
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_NE(loaded.deviceId(), original.deviceId());
        EXPECT_NE(loaded.deviceId(), other.deviceId());

        // The old file is kept as it was, under a name of its own.
        const QStringList kept = keptAside(folder);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(QRegularExpression("^device\\.json\\.bad-\\d{8}T\\d{6}Z$")
                        .match(kept.first())
                        .hasMatch())
            << kept.first().toStdString();
        QFile old(folder + "/" + kept.first());
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), c.file);

        QStringList messages = logs.messages(kCategory);
        ASSERT_EQ(messages.size(), c.errors.size() + 2) << messages.join('\n').toStdString();
        EXPECT_TRUE(messages.takeLast().startsWith("Generated new device identity: "));
        EXPECT_EQ(messages.takeLast(),
                  QStringLiteral("%1 is unusable (%2); kept it as %3/%4 and made a new identity, "
                                 "which the gateway must pair again")
                      .arg(path(), c.reason, folder, kept.first()));
        EXPECT_EQ(messages, c.errors);
        // The new identity replaced the file and loads again as it is.
        EXPECT_EQ(storedFile()["deviceId"].toString(), loaded.deviceId());
        EXPECT_EQ(DeviceIdentity::loadOrCreate(path()), loaded);
    }
}

TEST_F(DeviceIdentityTest, DevicesAndPipesAreNeverReadButKeptAside) {
    const QString folder = QFileInfo(path()).absolutePath();
    for (const char* target : {"/dev/zero", "/dev/urandom", "fifo"}) {
        SCOPED_TRACE(target);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const QByteArray native = QFile::encodeName(path());
        if (QByteArray(target) == "fifo") {
            ASSERT_EQ(::mkfifo(native.constData(), 0600), 0); // would block a plain open
        } else {
            ASSERT_EQ(::symlink(target, native.constData()), 0); // would never end
        }
        LogCapture logs;
        std::optional<Error> failure;
        const DeviceIdentity loaded = DeviceIdentity::loadOrCreate(path(), &failure);
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(keptAside(folder).size(), 1);
        EXPECT_EQ(storedFile()["deviceId"].toString(), loaded.deviceId());
        const QStringList messages = logs.messages(kCategory);
        ASSERT_EQ(messages.size(), 2);
        EXPECT_TRUE(messages.first().contains("not a regular file"))
            << messages.first().toStdString();
    }
}

TEST_F(DeviceIdentityTest, AFailedSaveIsReportedAndTheIdentityServesThisRunOnly) {
    // The folder cannot be made: its parent is a regular file.
    QFile blocker(m_dir.path() + "/wispen");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    LogCapture logs;
    std::optional<Error> failure;
    const DeviceIdentity first = DeviceIdentity::loadOrCreate(path(), &failure);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->message.startsWith("Could not save the new device identity: "))
        << failure->message.toStdString();
    EXPECT_TRUE(logs.messages(kCategory).contains(failure->message));
    EXPECT_EQ(first.deviceId(), deviceIdFor(first.publicKey()));
    // Nothing was stored, so the next start makes another one.
    EXPECT_NE(DeviceIdentity::loadOrCreate(path()), first);
}

TEST_F(DeviceIdentityTest, AcceptsPaddedStandardBase64) {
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
    const auto loaded = DeviceIdentity::load(path());
    ASSERT_TRUE(loaded) << loaded.error().message.toStdString();
    EXPECT_EQ(*loaded, identity);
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
