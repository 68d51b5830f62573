#include "session/Routing.h"

#include "session/Graphemes.h"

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

ResolvedAgent resolveAgent(const QString& transcript, const AgentMap& agents) {
    const QString lower = transcript.toLower();
    const QString* winner = nullptr;
    qsizetype winningLength = 0;
    for (auto it = agents.cbegin(); it != agents.cend(); ++it) {
        for (const QString& trigger : it.value().trigger) {
            const QString lowerTrigger = trigger.toLower();
            if (lowerTrigger.isEmpty() || !lower.startsWith(lowerTrigger)) {
                continue;
            }
            const qsizetype length = graphemeCount(lowerTrigger);
            if (!winner || length > winningLength) {
                winner = &it.key();
                winningLength = length;
            }
        }
    }
    if (!winner) {
        return {QStringLiteral("default"), transcript};
    }
    static const QRegularExpression leadingSeparators(QStringLiteral("^[,\\s]+"));
    QString stripped = dropGraphemes(transcript, winningLength);
    stripped.remove(leadingSeparators);
    return {*winner, stripped};
}

} // namespace wispen
