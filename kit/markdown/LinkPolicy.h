#pragma once

#include <QStringView>
#include <QUrl>

namespace wispen {

// The one rule for which link targets of a reply may become clickable and be opened: absolute
// http and https URLs with a host, and mailto with an address. Anything else — javascript:,
// file:, data:, custom schemes, relative references (a reply has no base URL) — stays plain
// text and is never opened.
bool isAllowedLink(const QUrl& url);

// The same rule for a target as written; on success `url` (when given) receives it parsed.
bool isAllowedLink(QStringView target, QUrl* url = nullptr);

} // namespace wispen
