#pragma once

#include "config/AppConfig.h"

#include <QString>
#include <QStringList>

namespace wispen {

// The spoken phrases that abandon a dictation at key-up.
const QStringList& cancelPhrases();

// Whether the whole transcript is a cancel phrase, ignoring letter case, punctuation and the
// white space around it ("Never mind.", " STOP! ").
bool isCancelPhrase(const QString& text);

struct ResolvedAgent {
    QString name;
    QString transcript; // without the spoken trigger

    bool operator==(const ResolvedAgent&) const = default;
};

// The agent a transcript is meant for, chosen by a spoken prefix: the longest trigger of any
// agent that the lower-cased transcript begins with. Without one: "default" and the transcript
// unchanged.
ResolvedAgent resolveAgent(const QString& transcript, const AgentMap& agents);

} // namespace wispen
