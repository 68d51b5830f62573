#pragma once

#include "async/Result.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace wispen {

// One release of an update feed.
struct AppcastItem {
    QString title;
    // sparkle:version (element, or attribute of the enclosure): the release's version.
    QString version;
    // sparkle:shortVersionString (element or enclosure attribute): the version shown to people.
    QString shortVersion;
    // Invalid when the item has none or it does not parse as an RFC 2822 date.
    QDateTime pubDate;
    // The release's web page (<link>); empty unless an http(s) URL.
    QString link;
    // The enclosure's url; empty unless an http(s) URL.
    QString enclosureUrl;

    // The version the program compares and shows: shortVersion, else version.
    QString displayVersion() const { return shortVersion.isEmpty() ? version : shortVersion; }
    // Where a person fetches this release: the enclosure, else the release's page.
    QString downloadUrl() const { return enclosureUrl.isEmpty() ? link : enclosureUrl; }

    bool operator==(const AppcastItem&) const = default;
};

// Reads an update feed: an RSS 2.0 document whose channel lists releases as items, with the
// version fields of the common appcast namespace ("sparkle:"). Items of a named channel
// (sparkle:channel), items for another operating system (an enclosure's sparkle:os other than
// "linux") and items without a version are left out.
namespace AppcastReader {

inline constexpr qint64 kMaxFeedBytes = 1024 * 1024;
inline constexpr int kMaxItems = 1000;

// The releases of `xml` in document order, or why it is not a feed: larger than kMaxFeedBytes,
// not well-formed XML, a document type declaration, no <rss><channel>.
Result<QList<AppcastItem>> parse(const QByteArray& xml);

// The item with the highest displayVersion(); the first of equals. Nothing when `items` is empty.
std::optional<AppcastItem> newest(const QList<AppcastItem>& items);

// Orders two version strings: negative, zero or positive as `a` is older than, the same as, or
// newer than `b`. Dotted numbers compare numerically ("1.10" > "1.9", "1.2" == "1.2.0"); a
// leading "v" is ignored; a pre-release suffix ("1.2-beta.2", "1.2rc1") comes before the release
// and pre-releases compare part by part, numbers numerically ("beta.10" > "beta.9"); build
// metadata after "+" is ignored.
int compareVersions(QStringView a, QStringView b);

} // namespace AppcastReader

} // namespace wispen
