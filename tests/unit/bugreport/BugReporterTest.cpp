#include "bugreport/BugReporter.h"

#include "Await.h"
#include "LocalHttpServer.h"
#include "ManualClock.h"
#include "QtPrinters.h"
#include "bugreport/LogRing.h"
#include "config/ConfigManager.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace wispen;
using wispen::test::awaitFor;
using wispen::test::LocalHttpServer;
using wispen::test::ManualClock;

namespace {

const QString kToken = QStringLiteral("tok/SECRET+42");

const QByteArray kPng = QByteArrayLiteral("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-rest-of-image");
const QByteArray kJpeg = QByteArrayLiteral("\xff\xd8\xff\xe0\0\x10JFIF-rest");

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class BugReporterTest : public ::testing::Test {
protected:
    BugReporterTest() {
        writeFile(dir.filePath(QStringLiteral("config/config.json")),
                  QStringLiteral(R"({"gateway": {"url": "ws://127.0.0.1:1", "token": "%1"}})")
                      .arg(kToken)
                      .toUtf8());
        writeFile(osRelease(), "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        reporter.setBaseUrl(server.baseUrl());
    }

    QString osRelease() const { return dir.filePath(QStringLiteral("os-release")); }

    BugReporter::Sources sources() {
        return BugReporter::Sources{
            [this]() -> QCoro::Task<PermissionStates> { co_return permissions; },
            [this] { return QStringList{config.load().gateway.token}; },
            &log,
            osRelease(),
            [earlier = earlier](int) { return earlier; }};
    }

    QJsonObject postedReport() const {
        return QJsonDocument::fromJson(server.requests().constLast().body).object();
    }

    QTemporaryDir dir;
    // What earlier runs left in the journal.
    QStringList earlier;
    ManualClock clock;
    ConfigManager config{clock, dir.filePath(QStringLiteral("config")), dir.path()};
    LogRing log{500};
    PermissionStates permissions{
        PermissionStatus::Granted, PermissionStatus::Denied, PermissionStatus::NotDetermined};
    LocalHttpServer server;
    BugReporter reporter{sources()};
};

TEST_F(BugReporterTest, DebugInfoHoldsVersionsPermissionsAndOwnLogLinesWithoutTheToken) {
    log.append(QtInfoMsg, "qt.network.ssl", QStringLiteral("not ours"));
    log.append(QtInfoMsg, "wispen.gateway", QStringLiteral("Connected"));
    log.append(QtWarningMsg,
               "wispen.gateway",
               QStringLiteral("hello with token %1 and in a URL ws://h/?t=%2")
                   .arg(kToken, QString::fromLatin1(QUrl::toPercentEncoding(kToken))));

    int changes = 0;
    QObject::connect(&reporter, &BugReporter::debugInfoChanged, [&] { ++changes; });
    const auto info = awaitFor(reporter.collectDebugInfo());
    ASSERT_TRUE(info);

    EXPECT_EQ(info->keys(),
              (QStringList{"App Version",
                           "Keyboard Access",
                           "Log",
                           "Microphone",
                           "OS",
                           "Qt Version",
                           "Screen Capture"}));
    EXPECT_TRUE(info->value("App Version").startsWith(QStringLiteral(WISPEN_VERSION " (")));
    EXPECT_EQ(info->value("Qt Version"), QString::fromLatin1(qVersion()));
    EXPECT_TRUE(
        info->value("OS").startsWith(QStringLiteral("Debian GNU/Linux 12 (bookworm), kernel ")));
    EXPECT_EQ(info->value("Microphone"), QStringLiteral("granted"));
    EXPECT_EQ(info->value("Keyboard Access"), QStringLiteral("denied"));
    EXPECT_EQ(info->value("Screen Capture"), QStringLiteral("notDetermined"));

    const QStringList lines = info->value("Log").split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" wispen.gateway info: Connected")));
    EXPECT_TRUE(lines[1].endsWith(
        QStringLiteral("hello with token [redacted] and in a URL ws://h/?t=[redacted]")));
    for (const QString& value : *info) {
        EXPECT_FALSE(value.contains(QStringLiteral("SECRET")));
    }
    EXPECT_EQ(reporter.debugInfo(), *info);
    EXPECT_EQ(changes, 1);
}

TEST_F(BugReporterTest, EarlierRunsComeFirstAndOnlyTheNewestLinesAreKept) {
    for (int i = 1; i <= BugReporter::kLogLineCount; ++i) {
        earlier.append(QStringLiteral("earlier %1").arg(i));
    }
    earlier.last() = QStringLiteral("earlier run's token ") + kToken;
    log.append(QtInfoMsg, "wispen.app", QStringLiteral("this run"));
    BugReporter withJournal(sources());

    const auto info = awaitFor(withJournal.collectDebugInfo());
    ASSERT_TRUE(info);
    const QStringList lines = info->value("Log").split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), BugReporter::kLogLineCount);
    EXPECT_EQ(lines.first(), QStringLiteral("earlier 2"));
    EXPECT_EQ(lines.at(lines.size() - 2), QStringLiteral("earlier run's token [redacted]"));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("wispen.app info: this run")));
}

TEST_F(BugReporterTest, OperatingSystemComesFromOsRelease) {
    struct Case {
        const char* name;
        QByteArray content; // empty: no file
        QString expected;
    };
    const Case cases[] = {
        {"double quotes with escapes", "PRETTY_NAME=\"My \\\"Linux\\\" 1\"\n", "My \"Linux\" 1"},
        {"single quotes", "ID=x\nPRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
        {"unquoted, comment first", "# PRETTY_NAME=no\nPRETTY_NAME=Arch\n", "Arch"},
        {"NAME without PRETTY_NAME", "NAME=\"Alpine Linux\"\nPRETTY_NAME_X=no\n", "Alpine Linux"},
        {"no file", {}, "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(osRelease());
        if (!c.content.isEmpty()) {
            writeFile(osRelease(), c.content);
        }
        const auto info = awaitFor(reporter.collectDebugInfo());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->value("OS").section(QStringLiteral(", kernel "), 0, 0), c.expected);
    }
}

TEST_F(BugReporterTest, PostsTheReportAsJsonWithTheTokenRedactedEverywhere) {
    log.append(QtInfoMsg, "wispen.gateway", QStringLiteral("token=%1").arg(kToken));
    const auto info = awaitFor(reporter.collectDebugInfo());
    ASSERT_TRUE(info);
    BugReporter::DebugInfo edited = *info;
    edited.insert(QStringLiteral("Extra"), kToken); // a secret that reached the map another way

    QList<bool> submitting;
    QObject::connect(&reporter, &BugReporter::isSubmittingChanged, [&] {
        submitting.append(reporter.isSubmitting());
    });
    int submittedSignals = 0;
    QObject::connect(&reporter, &BugReporter::submitted, [&] { ++submittedSignals; });

    auto first =
        wispen::test::start(reporter.submit({QStringLiteral("a@b.c"),
                                             QStringLiteral("my config says token ") + kToken,
                                             edited,
                                             std::nullopt}));
    // A second report while the first is on its way is refused without touching the first.
    const auto second = awaitFor(reporter.submit({"x@y", "d", {}, std::nullopt}));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->has_value());
    EXPECT_TRUE(reporter.isSubmitting());

    ASSERT_TRUE(wispen::test::spinUntil([&] { return first->has_value(); }));
    EXPECT_EQ(**first, std::nullopt);
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests().constFirst();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/bug-report");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_FALSE(request.body.contains("SECRET"));
    EXPECT_FALSE(request.body.contains(QUrl::toPercentEncoding(kToken)));

    const QJsonObject report = postedReport();
    EXPECT_EQ(report.keys(), (QStringList{"debugInfo", "description", "email"}));
    EXPECT_EQ(report.value("email").toString(), QStringLiteral("a@b.c"));
    EXPECT_EQ(report.value("description").toString(),
              QStringLiteral("my config says token [redacted]"));
    const QJsonObject debugInfo = report.value("debugInfo").toObject();
    EXPECT_EQ(debugInfo.value("Extra").toString(), QStringLiteral("[redacted]"));
    EXPECT_EQ(debugInfo.value("Microphone").toString(), QStringLiteral("granted"));
    EXPECT_TRUE(debugInfo.value("Log").toString().endsWith(QStringLiteral("token=[redacted]")));

    EXPECT_EQ(submitting, (QList<bool>{true, false}));
    EXPECT_EQ(submittedSignals, 1);
    EXPECT_TRUE(reporter.lastError().isEmpty());
}

TEST_F(BugReporterTest, AScreenshotTravelsAsOneLineOfBase64) {
    QByteArray image = kPng + QByteArray(5000, 'x'); // long enough that wrapped base64 would break
    const auto error = awaitFor(reporter.submit({"a@b", "d", {}, image}));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::nullopt);
    const QString encoded = postedReport().value("screenshot").toString();
    EXPECT_FALSE(encoded.contains(QLatin1Char('\n')));
    EXPECT_EQ(QByteArray::fromBase64(encoded.toLatin1()), image);
}

TEST_F(BugReporterTest, FailuresAreReportedAndTheFormCanTryAgain) {
    // Accepts connections and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // A port nobody listens on.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    struct Case {
        const char* name;
        QString baseUrl;
        int status;
        std::optional<QString> message; // the error's text when it is the service's
    };
    const Case cases[] = {
        {"server error", server.baseUrl(), 500, BugReporter::serverErrorText()},
        {"created is not accepted", server.baseUrl(), 201, BugReporter::serverErrorText()},
        {"refused", QStringLiteral("http://127.0.0.1:%1").arg(closedPort), 200, std::nullopt},
        {"timeout",
         QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()),
         200,
         std::nullopt},
        {"not a web address", QStringLiteral("file:///tmp"), 200, std::nullopt},
    };
    reporter.setTimeoutMs(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reporter.setBaseUrl(c.baseUrl);
        server.setStatus(c.status);
        const auto error = awaitFor(reporter.submit({"a@b", "d", {}, std::nullopt}));
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->has_value());
        if (c.message) {
            EXPECT_EQ((*error)->message, *c.message);
        }
        EXPECT_EQ(reporter.lastError(), BugReporter::failureText());
        EXPECT_FALSE(reporter.isSubmitting());
    }

    // The next try that is accepted clears the error.
    reporter.setBaseUrl(server.baseUrl());
    server.setStatus(200);
    const auto error = awaitFor(reporter.submit({"a@b", "d", {}, std::nullopt}));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::nullopt);
    EXPECT_TRUE(reporter.lastError().isEmpty());
}

TEST_F(BugReporterTest, TheBaseUrlComesFromTheEnvironmentWhenSet) {
    qputenv("WISPEN_SITE_URL", (server.baseUrl() + QStringLiteral("/")).toUtf8());
    BugReporter fromEnvironment(sources());
    qunsetenv("WISPEN_SITE_URL");
    const auto error = awaitFor(fromEnvironment.submit({"a@b", "d", {}, std::nullopt}));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::nullopt);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().constFirst().path, "/api/bug-report");
}

TEST_F(BugReporterTest, OnlyRegularPngOrJpegFilesWithinTheCapAreAttached) {
    const QString png = dir.filePath(QStringLiteral("shot one.png"));
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    const QString text = dir.filePath(QStringLiteral("notes.png"));
    const QString huge = dir.filePath(QStringLiteral("huge.png"));
    writeFile(png, kPng);
    writeFile(jpeg, kJpeg);
    writeFile(text, "just text");
    writeFile(huge, kPng);
    QFile(huge).resize(BugReporter::kMaxScreenshotBytes + 1);

    struct Case {
        const char* name;
        QString path;
        std::optional<BugReportScreenshot> expected;
    };
    const Case cases[] = {
        {"png", png, BugReportScreenshot{kPng, QStringLiteral("shot one.png")}},
        {"jpeg", jpeg, BugReportScreenshot{kJpeg, QStringLiteral("photo.jpg")}},
        {"file URL",
         QUrl::fromLocalFile(png).toString(),
         BugReportScreenshot{kPng, QStringLiteral("shot one.png")}},
        {"not an image", text, std::nullopt},
        {"too large", huge, std::nullopt},
        {"folder", dir.path(), std::nullopt},
        {"missing", dir.filePath(QStringLiteral("gone.png")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<BugReportScreenshot> loaded = BugReporter::loadScreenshot(c.path);
        ASSERT_EQ(loaded.ok(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*loaded, *c.expected);
        } else {
            EXPECT_FALSE(loaded.error().message.isEmpty());
        }
    }
}

TEST(BugReporterForm, SendNeedsAnAddressWithAtAndADescription) {
    struct Case {
        QString email;
        QString description;
        bool expected;
    };
    const Case cases[] = {
        {"me@example.org", "x", true},
        {"@", "x", true},
        {"me.example.org", "it broke", false},
        {"me@example.org", "", false},
        {"", "it broke", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.email + QLatin1Char('|') + c.description).toStdString());
        EXPECT_EQ(BugReporter::canSubmit(c.email, c.description), c.expected);
    }
}

TEST(LogRing, KeepsTheNewestOwnLinesOneLineEach) {
    LogRing ring(3);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    ring.append(QtInfoMsg, "wispen.a", QStringLiteral("one"), time);
    ring.append(QtInfoMsg, "qt.qpa", QStringLiteral("other program's"), time);
    ring.append(QtInfoMsg, "wispenx.a", QStringLiteral("not ours either"), time);
    ring.append(QtDebugMsg, "wispen.b", QStringLiteral("two"), time);
    ring.append(QtWarningMsg, "wispen.c", QStringLiteral("three\nfake line"), time);
    ring.append(
        QtCriticalMsg, "wispen.d", QString(LogRing::kMaxLineLength + 50, QLatin1Char('z')), time);

    const QStringList lines = ring.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("1970-01-01T00:00:00.000Z wispen.b debug: two"));
    EXPECT_EQ(lines[1],
              QStringLiteral("1970-01-01T00:00:00.000Z wispen.c warning: three\\nfake line"));
    EXPECT_TRUE(
        lines[2].startsWith(QStringLiteral("1970-01-01T00:00:00.000Z wispen.d error: zzz")));
    EXPECT_LT(lines[2].size(), LogRing::kMaxLineLength + 50);
    EXPECT_EQ(ring.lines(1), QStringList{lines[2]});
}

} // namespace
