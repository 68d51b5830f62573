#pragma once

#include <QString>
#include <QUrl>

namespace wispen {

// Where Wispen's own web service lives: usage events, bug reports and the update feed.
namespace SiteConfig {

// Overrides the built-in base URL at run time (tests, staging).
inline constexpr auto kBaseUrlVariable = "WISPEN_SITE_URL";
// Overrides the update feed's URL at run time.
inline constexpr auto kFeedUrlVariable = "WISPEN_FEED_URL";

// The base URL built into the program (the WISPEN_SITE_URL build setting).
QString builtInBaseUrl();
// $WISPEN_SITE_URL when set and not empty, else the built-in base URL.
QString baseUrl();
// $WISPEN_FEED_URL when set and not empty, else the built-in feed (the WISPEN_FEED_URL build
// setting; by default the base URL followed by "/appcast.xml").
QString feedUrl();

// `base` (trailing slashes dropped) followed by `path`; an invalid URL when the result is not an
// http or https URL with a host.
QUrl endpoint(QString base, const QString& path);

// Whether `url` is an absolute http or https URL with a host: the only kind the program fetches
// or offers to open.
bool isWebUrl(const QUrl& url);

} // namespace SiteConfig

} // namespace wispen
