#pragma once

#include <QString>
#include <QStringList>

namespace wispen {

// The spoken phrases that abandon a dictation at key-up.
const QStringList& cancelPhrases();

// Whether the whole transcript is a cancel phrase, ignoring letter case, punctuation and the
// white space around it ("Never mind.", " STOP! ").
bool isCancelPhrase(const QString& text);

} // namespace wispen
