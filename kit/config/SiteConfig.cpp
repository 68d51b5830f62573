#include "config/SiteConfig.h"

namespace wispen::SiteConfig {

QString builtInBaseUrl() {
    return QStringLiteral(WISPEN_SITE_URL);
}

QString baseUrl() {
    const QString fromEnvironment = qEnvironmentVariable(kBaseUrlVariable).trimmed();
    return fromEnvironment.isEmpty() ? builtInBaseUrl() : fromEnvironment;
}

QString feedUrl() {
    const QString fromEnvironment = qEnvironmentVariable(kFeedUrlVariable).trimmed();
    return fromEnvironment.isEmpty() ? QStringLiteral(WISPEN_FEED_URL) : fromEnvironment;
}

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QUrl endpoint(QString base, const QString& path) {
    // A configured base often ends in a slash; the path is appended to the bare base.
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    QUrl url(base + path, QUrl::StrictMode);
    return isWebUrl(url) ? url : QUrl();
}

} // namespace wispen::SiteConfig
