#include "Await.h"
#include "DesktopHelpers.h"
#include "context/BrowserURLCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <gtest/gtest.h>

using namespace wispen;
using namespace wispen::test;
using namespace std::chrono_literals;

namespace {

class BrowserURL : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inDesktopSession()) {
            GTEST_SKIP() << "needs scripts/desktop-session";
        }
    }

    // A window named like a browser with an address field `depth` levels below the window.
    std::unique_ptr<Program> startFixture(int depth, const QString& text) {
        auto program = std::make_unique<Program>(fixturePath(),
                                                 QStringList{QStringLiteral("--app-name"),
                                                             QStringLiteral("firefox-fixture"),
                                                             QStringLiteral("--depth"),
                                                             QString::number(depth),
                                                             QStringLiteral("--text"),
                                                             text,
                                                             QStringLiteral("--window-title"),
                                                             QStringLiteral("Fixture page")});
        EXPECT_TRUE(program->waitUntilActive(10s));
        return program;
    }

    // Asks until the answer is `expected` or the guard runs out (a program's accessible tree
    // appears a moment after its window); returns the last answer.
    std::optional<QString> captureUntil(const std::optional<QString>& expected,
                                        std::chrono::milliseconds guard) {
        std::optional<QString> url;
        QElapsedTimer timer;
        timer.start();
        do {
            url = *awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
            if (url == expected) {
                break;
            }
            spinUntil([] { return false; }, 300ms);
        } while (timer.elapsed() < guard.count());
        return url;
    }
};

} // namespace

TEST(BrowserWords, MatchAnyIdentifierCaseInsensitively) {
    struct Row {
        QStringList ids;
        std::optional<QString> expected;
    };
    const std::vector<Row> rows{
        {{QStringLiteral("Navigator.firefox-esr"), QStringLiteral("firefox-esr")},
         QStringLiteral("Navigator.firefox-esr")},
        {{QStringLiteral("chromium.Chromium")}, QStringLiteral("chromium.Chromium")},
        {{QStringLiteral("vivaldi-stable.Vivaldi-stable")},
         QStringLiteral("vivaldi-stable.Vivaldi-stable")},
        {{QStringLiteral("google-chrome.Google-chrome")},
         QStringLiteral("google-chrome.Google-chrome")},
        {{QStringLiteral("xterm.XTerm"), QStringLiteral("brave")}, QStringLiteral("brave")},
        // A substring test: "research" contains "arc".
        {{QStringLiteral("research-notes.Notes")}, QStringLiteral("research-notes.Notes")},
        {{QStringLiteral("xterm.XTerm"), QStringLiteral("xterm")}, std::nullopt},
        {{QString(), QString()}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ids.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(BrowserURLCapture::browserIdentifier(row.ids), row.expected);
    }
    EXPECT_EQ(BrowserURLCapture::addressFieldURL(QStringLiteral("example.com/a")),
              QStringLiteral("https://example.com/a"));
    EXPECT_EQ(BrowserURLCapture::addressFieldURL(QStringLiteral("weather")),
              QStringLiteral("https://weather"));
    EXPECT_EQ(BrowserURLCapture::addressFieldURL(QStringLiteral("http://example.com")),
              QStringLiteral("http://example.com"));
    EXPECT_EQ(BrowserURLCapture::addressFieldURL(QStringLiteral("https://example.com")),
              QStringLiteral("https://example.com"));
}

TEST_F(BrowserURL, NonBrowserFrontWindowGivesAbsentWithoutReadingAccessibility) {
    Program xterm(QStringLiteral("xterm"), {});
    ASSERT_TRUE(xterm.waitUntilActive(10s));
    LogLines log;
    EXPECT_EQ(*awaitFor(BrowserURLCapture::captureCurrentURL(), 5s), std::nullopt);
    EXPECT_FALSE(log.contains(QStringLiteral("Capturing URL")));
}

TEST_F(BrowserURL, AddressFieldFiveLevelsDownIsFoundWithTheSchemeRule) {
    auto fixture = startFixture(5, QStringLiteral("example.com/page"));
    LogLines log;
    EXPECT_EQ(captureUntil(QStringLiteral("https://example.com/page"), 10s),
              QStringLiteral("https://example.com/page"));
    EXPECT_TRUE(log.contains(QStringLiteral("Got URL from URL bar: https://example.com/page")));
    EXPECT_TRUE(log.contains(QStringLiteral(".firefox-fixture pid=")));
}

TEST_F(BrowserURL, HttpAddressIsReturnedUnchanged) {
    auto fixture = startFixture(2, QStringLiteral("http://intranet.local/x"));
    EXPECT_EQ(captureUntil(QStringLiteral("http://intranet.local/x"), 10s),
              QStringLiteral("http://intranet.local/x"));
}

TEST_F(BrowserURL, AddressFieldSixLevelsDownIsNotFound) {
    auto fixture = startFixture(6, QStringLiteral("example.com/deep"));
    // Wait until the tree is there (the window title is read) before judging.
    LogLines log;
    std::optional<QString> url;
    ASSERT_TRUE(spinUntil(
        [&] {
            url = *awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
            return log.contains(
                QStringLiteral("Could not extract URL, window title: Fixture page"));
        },
        10s));
    EXPECT_EQ(url, std::nullopt);
}

TEST_F(BrowserURL, BrowserThatDoesNotAnswerCostsAtMostTheBudget) {
    auto fixture = startFixture(3, QStringLiteral("example.com"));
    ASSERT_EQ(captureUntil(QStringLiteral("https://example.com"), 10s),
              QStringLiteral("https://example.com"));
    ::kill(pid_t(fixture->pid()), SIGSTOP);
    LogLines log;
    QElapsedTimer timer;
    timer.start();
    const auto url = awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
    const auto elapsed = timer.elapsed();
    ::kill(pid_t(fixture->pid()), SIGCONT);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, std::nullopt);
    EXPECT_LT(elapsed, 1000);
    EXPECT_TRUE(log.contains(QStringLiteral("did not answer accessibility calls")));
}

namespace {

// A browser started on a local page with a profile of its own; skipped when not installed.
struct Browser {
    QString program;
    QStringList arguments;
};

std::optional<QString>
runBrowser(const Browser& browser, const QString& expected, qint64* captureMs) {
    Program program(browser.program, browser.arguments);
    if (!program.waitUntilActive(60s)) {
        ADD_FAILURE() << "the browser window did not become active";
        return std::nullopt;
    }
    std::optional<QString> url;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 60000) {
        QElapsedTimer one;
        one.start();
        url = *awaitFor(BrowserURLCapture::captureCurrentURL(), 5s);
        *captureMs = one.elapsed();
        if (url == expected) {
            break;
        }
        spinUntil([] { return false; }, 500ms);
    }
    return url;
}

} // namespace

TEST_F(BrowserURL, FirefoxPageUrlComesFromTheDocument) {
    const QString firefox = QStandardPaths::findExecutable(QStringLiteral("firefox-esr"));
    if (firefox.isEmpty()) {
        GTEST_SKIP() << "firefox-esr is not installed";
    }
    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("page.html"));
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<html><head><title>Wispen page</title></head><body><h1>Hi</h1></body></html>");
    file.close();
    const QString url = QUrl::fromLocalFile(page).toString();
    qputenv("HOME", dir.path().toLocal8Bit());
    qint64 ms = 0;
    LogLines log;
    EXPECT_EQ(runBrowser({firefox,
                          {QStringLiteral("--no-remote"),
                           QStringLiteral("--new-instance"),
                           QStringLiteral("--profile"),
                           dir.path(),
                           url}},
                         url,
                         &ms),
              url);
    EXPECT_TRUE(log.contains(QStringLiteral("Got URL from document attribute: ") + url));
    std::printf("firefox URL capture: %lld ms\n", static_cast<long long>(ms));
}

TEST_F(BrowserURL, ChromiumPageUrlComesFromTheDocument) {
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty()) {
        GTEST_SKIP() << "chromium is not installed";
    }
    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("page.html"));
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<html><head><title>Wispen page</title></head><body><h1>Hi</h1></body></html>");
    file.close();
    const QString url = QUrl::fromLocalFile(page).toString();
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("ACCESSIBILITY_ENABLED", "1");
    qint64 ms = 0;
    EXPECT_EQ(
        runBrowser({chromium,
                    {QStringLiteral("--no-sandbox"),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--disable-gpu"),
                     QStringLiteral("--password-store=basic"),
                     QStringLiteral("--force-renderer-accessibility"),
                     QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
                     url}},
                   url,
                   &ms),
        url);
    std::printf("chromium URL capture: %lld ms\n", static_cast<long long>(ms));
}
