#include "session/Routing.h"

#include <QRegularExpression>

namespace wispen {

const QStringList& cancelPhrases() {
    static const QStringList phrases{
        QStringLiteral("cancel"),
        QStringLiteral("never mind"),
        QStringLiteral("nevermind"),
        QStringLiteral("stop"),
        QStringLiteral("forget it"),
        QStringLiteral("abort"),
    };
    return phrases;
}

bool isCancelPhrase(const QString& text) {
    static const QRegularExpression notLetterOrSpace(QStringLiteral("[^a-z ]"));
    QString normalized = text.trimmed().toLower();
    normalized.remove(notLetterOrSpace);
    // Only spaces are trimmed here: every other character is gone already.
    while (normalized.startsWith(QLatin1Char(' '))) {
        normalized.remove(0, 1);
    }
    while (normalized.endsWith(QLatin1Char(' '))) {
        normalized.chop(1);
    }
    return cancelPhrases().contains(normalized);
}

} // namespace wispen
