#include "update/AppcastReader.h"

#include "config/SiteConfig.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>
#include <variant>

namespace wispen::AppcastReader {

namespace {

const QString kSparkleNamespace =
    QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

bool isPlain(const QXmlStreamReader& reader, QLatin1String name) {
    return reader.namespaceUri().isEmpty() && reader.name() == name;
}

bool isSparkle(const QXmlStreamReader& reader, QLatin1String name) {
    return reader.namespaceUri() == kSparkleNamespace && reader.name() == name;
}

QString webUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return SiteConfig::isWebUrl(url) ? url.toString(QUrl::FullyEncoded) : QString();
}

QString elementText(QXmlStreamReader& reader) {
    return reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
}

struct ItemReading {
    AppcastItem item;
    bool otherChannel = false;
    bool otherSystem = false;
};

ItemReading readItem(QXmlStreamReader& reader) {
    ItemReading reading;
    AppcastItem& item = reading.item;
    while (reader.readNextStartElement()) {
        if (isPlain(reader, QLatin1String("title"))) {
            item.title = elementText(reader);
        } else if (isPlain(reader, QLatin1String("link"))) {
            item.link = webUrl(elementText(reader));
        } else if (isPlain(reader, QLatin1String("pubDate"))) {
            item.pubDate = QDateTime::fromString(elementText(reader), Qt::RFC2822Date);
        } else if (isSparkle(reader, QLatin1String("version"))) {
            item.version = elementText(reader);
        } else if (isSparkle(reader, QLatin1String("shortVersionString"))) {
            item.shortVersion = elementText(reader);
        } else if (isSparkle(reader, QLatin1String("channel"))) {
            reading.otherChannel = !elementText(reader).isEmpty();
        } else if (isPlain(reader, QLatin1String("enclosure"))) {
            const QXmlStreamAttributes attributes = reader.attributes();
            item.enclosureUrl = webUrl(attributes.value(QLatin1String("url")).toString());
            const auto version = attributes.value(kSparkleNamespace, QLatin1String("version"));
            if (item.version.isEmpty()) {
                item.version = version.trimmed().toString();
            }
            const auto shortVersion =
                attributes.value(kSparkleNamespace, QLatin1String("shortVersionString"));
            if (item.shortVersion.isEmpty()) {
                item.shortVersion = shortVersion.trimmed().toString();
            }
            const auto os = attributes.value(kSparkleNamespace, QLatin1String("os")).trimmed();
            reading.otherSystem =
                !os.isEmpty() && os.compare(QLatin1String("linux"), Qt::CaseInsensitive) != 0;
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    return reading;
}

void readChannel(QXmlStreamReader& reader, QList<AppcastItem>& items) {
    while (reader.readNextStartElement()) {
        if (!isPlain(reader, QLatin1String("item"))) {
            reader.skipCurrentElement();
            continue;
        }
        const ItemReading reading = readItem(reader);
        if (reading.otherChannel || reading.otherSystem ||
            reading.item.displayVersion().isEmpty() || items.size() >= kMaxItems) {
            continue;
        }
        items.append(reading.item);
    }
}

Error malformed(const QXmlStreamReader& reader, const QString& why) {
    return Error{QStringLiteral("The update feed is not valid (line %1, column %2): %3")
                     .arg(reader.lineNumber())
                     .arg(reader.columnNumber())
                     .arg(why)};
}

// A version split for ordering: the dotted numbers (digits only, leading zeros dropped, so that
// numbers of any length compare as text) and the pre-release parts (numbers or words).
struct ParsedVersion {
    QList<QStringView> numbers;
    QList<QStringView> preRelease;
};

bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

QStringView withoutLeadingZeros(QStringView digits) {
    while (digits.size() > 1 && digits.front() == QLatin1Char('0')) {
        digits = digits.mid(1);
    }
    return digits;
}

ParsedVersion parseVersion(QStringView text) {
    ParsedVersion parsed;
    text = text.trimmed();
    if (const qsizetype plus = text.indexOf(QLatin1Char('+')); plus >= 0) {
        text = text.left(plus);
    }
    if (text.size() > 1 && (text[0] == QLatin1Char('v') || text[0] == QLatin1Char('V')) &&
        isDigit(text[1])) {
        text = text.mid(1);
    }
    qsizetype i = 0;
    while (i < text.size() && isDigit(text[i])) {
        const qsizetype start = i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
        }
        parsed.numbers.append(withoutLeadingZeros(text.mid(start, i - start)));
        if (i + 1 < text.size() && text[i] == QLatin1Char('.') && isDigit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    // The rest is the pre-release: runs of digits and of letters, anything else separates.
    while (i < text.size()) {
        if (text[i].isLetter()) {
            const qsizetype start = i;
            while (i < text.size() && text[i].isLetter()) {
                ++i;
            }
            parsed.preRelease.append(text.mid(start, i - start));
        } else if (isDigit(text[i])) {
            const qsizetype start = i;
            while (i < text.size() && isDigit(text[i])) {
                ++i;
            }
            parsed.preRelease.append(withoutLeadingZeros(text.mid(start, i - start)));
        } else {
            ++i;
        }
    }
    return parsed;
}

int compareNumbers(QStringView a, QStringView b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

Result<QList<AppcastItem>> parse(const QByteArray& xml) {
    if (xml.size() > kMaxFeedBytes) {
        return Error{
            QStringLiteral("The update feed is larger than %1 KiB.").arg(kMaxFeedBytes / 1024)};
    }
    QXmlStreamReader reader(xml);
    QList<AppcastItem> items;
    bool sawRoot = false;
    bool sawChannel = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            return malformed(reader, QStringLiteral("document type declarations are not allowed"));
        }
        if (token != QXmlStreamReader::StartElement) {
            continue;
        }
        // The root element; anything after it is an error the reader reports.
        sawRoot = true;
        if (!isPlain(reader, QLatin1String("rss"))) {
            return malformed(reader, QStringLiteral("the document is not RSS"));
        }
        while (reader.readNextStartElement()) {
            if (isPlain(reader, QLatin1String("channel"))) {
                sawChannel = true;
                readChannel(reader, items);
            } else {
                reader.skipCurrentElement();
            }
        }
    }
    if (reader.hasError()) {
        return malformed(reader, reader.errorString());
    }
    if (!sawRoot || !sawChannel) {
        return malformed(reader, QStringLiteral("no <rss><channel> element"));
    }
    return items;
}

std::optional<AppcastItem> newest(const QList<AppcastItem>& items) {
    std::optional<AppcastItem> best;
    for (const AppcastItem& item : items) {
        if (!best || compareVersions(item.displayVersion(), best->displayVersion()) > 0) {
            best = item;
        }
    }
    return best;
}

int compareVersions(QStringView a, QStringView b) {
    const ParsedVersion left = parseVersion(a);
    const ParsedVersion right = parseVersion(b);
    const qsizetype count = std::max(left.numbers.size(), right.numbers.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QStringView x = i < left.numbers.size() ? left.numbers[i] : QStringView(u"0");
        const QStringView y = i < right.numbers.size() ? right.numbers[i] : QStringView(u"0");
        if (const int order = compareNumbers(x, y); order != 0) {
            return sign(order);
        }
    }
    // A release is newer than any of its pre-releases.
    if (left.preRelease.isEmpty() != right.preRelease.isEmpty()) {
        return left.preRelease.isEmpty() ? 1 : -1;
    }
    const qsizetype parts = std::min(left.preRelease.size(), right.preRelease.size());
    for (qsizetype i = 0; i < parts; ++i) {
        const QStringView x = left.preRelease[i];
        const QStringView y = right.preRelease[i];
        const bool xNumber = isDigit(x.front());
        const bool yNumber = isDigit(y.front());
        int order = 0;
        if (xNumber && yNumber) {
            order = compareNumbers(x, y);
        } else if (xNumber != yNumber) {
            order = xNumber ? -1 : 1; // a number sorts before a word
        } else {
            order = x.compare(y, Qt::CaseInsensitive);
        }
        if (order != 0) {
            return sign(order);
        }
    }
    return sign(int(left.preRelease.size() - right.preRelease.size()));
}

} // namespace wispen::AppcastReader
