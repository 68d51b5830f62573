#include "markdown/LinkPolicy.h"

namespace wispen {

bool isAllowedLink(const QUrl& url) {
    if (!url.isValid() || url.isRelative()) {
        return false;
    }
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        return !url.host().isEmpty();
    }
    if (scheme == QLatin1String("mailto")) {
        return !url.path().isEmpty();
    }
    return false;
}

bool isAllowedLink(QStringView target, QUrl* url) {
    const QUrl parsed(target.trimmed().toString(), QUrl::TolerantMode);
    if (!isAllowedLink(parsed)) {
        return false;
    }
    if (url != nullptr) {
        *url = parsed;
    }
    return true;
}

} // namespace wispen
