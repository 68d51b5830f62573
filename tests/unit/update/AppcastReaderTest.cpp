#include "update/AppcastReader.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

using namespace wispen;

namespace {

QByteArray feed(const QByteArray& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/"
           "sparkle\">\n<channel><title>Wispen</title>\n" +
           items + "</channel></rss>\n";
}

TEST(AppcastReader, ReadsEachReleaseAndLeavesOutWhatIsNotForThisProgram) {
    const QByteArray xml = feed(R"(
<item>
  <title>Version 1.9</title>
  <pubDate>Tue, 10 Nov 2026 09:30:00 +0000</pubDate>
  <link>https://wispen.example/releases/1.9</link>
  <sparkle:version>190</sparkle:version>
  <sparkle:shortVersionString>1.9</sparkle:shortVersionString>
  <enclosure url="https://wispen.example/dl/wispen-1.9.tar.gz" length="100" type="application/gzip"/>
</item>
<item>
  <title>Version 1.10</title>
  <enclosure url="https://wispen.example/dl/wispen-1.10.tar.gz" sparkle:version="1.10" sparkle:os="linux"/>
  <link>javascript:alert(1)</link>
  <unknown><nested/></unknown>
</item>
<item><title>Beta</title><sparkle:channel>beta</sparkle:channel><sparkle:version>2.0</sparkle:version></item>
<item><title>Other system</title><enclosure url="https://x.example/a.exe" sparkle:version="3.0" sparkle:os="windows"/></item>
<item><title>No version</title><link>https://wispen.example/</link></item>
<item><title>Local file</title><sparkle:version>1.8</sparkle:version><enclosure url="file:///etc/passwd"/><link>https://wispen.example/1.8</link></item>
)");
    const auto items = AppcastReader::parse(xml);
    ASSERT_TRUE(items.ok()) << items.error().message.toStdString();

    AppcastItem first;
    first.title = QStringLiteral("Version 1.9");
    first.version = QStringLiteral("190");
    first.shortVersion = QStringLiteral("1.9");
    first.pubDate = QDateTime(QDate(2026, 11, 10), QTime(9, 30), Qt::UTC);
    first.link = QStringLiteral("https://wispen.example/releases/1.9");
    first.enclosureUrl = QStringLiteral("https://wispen.example/dl/wispen-1.9.tar.gz");
    AppcastItem second;
    second.title = QStringLiteral("Version 1.10");
    second.version = QStringLiteral("1.10");
    second.enclosureUrl = QStringLiteral("https://wispen.example/dl/wispen-1.10.tar.gz");
    AppcastItem third;
    third.title = QStringLiteral("Local file");
    third.version = QStringLiteral("1.8");
    third.link = QStringLiteral("https://wispen.example/1.8");
    ASSERT_EQ(items->size(), 3);
    EXPECT_EQ(items->at(0), first);
    EXPECT_EQ(items->at(1), second);
    EXPECT_EQ(items->at(2), third);
    EXPECT_EQ(third.downloadUrl(), third.link);

    const auto newest = AppcastReader::newest(*items);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->title, QStringLiteral("Version 1.10"));
}

TEST(AppcastReader, RejectsWhatIsNotAFeed) {
    struct Case {
        const char* name;
        QByteArray xml;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not XML", "<html><body>Not found"},
        {"cut short", feed("<item><sparkle:version>1.0</sparkle:version>").left(150)},
        {"unclosed item", feed("<item><sparkle:version>1.0</sparkle:version>")},
        {"another root", "<feed><entry/></feed>"},
        {"no channel", "<rss version=\"2.0\"><item/></rss>"},
        {"undeclared prefix",
         "<rss><channel><item><sparkle:version>1</sparkle:version></item>"
         "</channel></rss>"},
        {"text after the root", feed("") + "trailing"},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<rss><channel><title>&b;</title></channel></rss>"},
        {"too large", feed("<!--" + QByteArray(AppcastReader::kMaxFeedBytes, 'x') + "-->")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = AppcastReader::parse(c.xml);
        ASSERT_FALSE(items.ok());
        EXPECT_FALSE(items.error().message.isEmpty());
    }
    const auto empty = AppcastReader::parse(feed(""));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_FALSE(AppcastReader::newest(*empty));
}

TEST(AppcastReader, VersionsOrderNumericallyWithPreReleasesBeforeTheRelease) {
    struct Case {
        const char* older;
        const char* newer;
    };
    const Case ordered[] = {
        {"1.9", "1.10"},
        {"1.2.9", "1.10.0"},
        {"0.9", "1"},
        {"1.2", "1.2.1"},
        {"1.2.0-beta.1", "1.2.0"},
        {"1.2rc1", "1.2"},
        {"1.2.0-alpha", "1.2.0-beta"},
        {"1.2.0-beta.2", "1.2.0-beta.10"},
        {"1.2.0-beta", "1.2.0-beta.1"},
        {"1.2.0-rc.1", "1.2.1-alpha"},
        {"1.2.0-1", "1.2.0-alpha"},
        {"dev", "0.1"},
        {"99999999999999999999.0", "100000000000000000000.0"},
    };
    for (const Case& c : ordered) {
        SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
        EXPECT_LT(AppcastReader::compareVersions(QString::fromLatin1(c.older),
                                                 QString::fromLatin1(c.newer)),
                  0);
        EXPECT_GT(AppcastReader::compareVersions(QString::fromLatin1(c.newer),
                                                 QString::fromLatin1(c.older)),
                  0);
    }
    const Case same[] = {
        {"1.2", "1.2.0"},
        {"v1.2.0", "1.2.0"},
        {"1.02", "1.2"},
        {"1.2.0+build.7", "1.2.0"},
        {"1.2.0-RC1", "1.2.0-rc.1"},
    };
    for (const Case& c : same) {
        SCOPED_TRACE(std::string(c.older) + " == " + c.newer);
        EXPECT_EQ(AppcastReader::compareVersions(QString::fromLatin1(c.older),
                                                 QString::fromLatin1(c.newer)),
                  0);
    }
}

TEST(AppcastReader, NewestPrefersTheShownVersionAndTheFirstOfEquals) {
    auto item = [](const char* title, const char* version, const char* shortVersion) {
        AppcastItem item;
        item.title = QString::fromLatin1(title);
        item.version = QString::fromLatin1(version);
        item.shortVersion = QString::fromLatin1(shortVersion);
        return item;
    };
    // Build numbers say 900 > 57, the shown versions say 2.0 > 1.5: the shown one decides.
    const QList<AppcastItem> items{item("a", "900", "1.5"),
                                   item("b", "57", "2.0"),
                                   item("c", "58", "2.0.0"),
                                   item("d", "2.0-rc1", "")};
    const auto newest = AppcastReader::newest(items);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->title, QStringLiteral("b"));
}

} // namespace
