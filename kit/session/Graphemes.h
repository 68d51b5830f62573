#pragma once

#include <QString>

namespace wispen {

// Text lengths as a reader counts them: user-perceived characters (grapheme clusters), so an
// emoji with a skin tone or a letter with a combining accent counts once.
qsizetype graphemeCount(const QString& text);

// The first `count` grapheme clusters of `text` (all of it when it has fewer).
QString leftGraphemes(const QString& text, qsizetype count);

// `text` without its first `count` grapheme clusters.
QString dropGraphemes(const QString& text, qsizetype count);

} // namespace wispen
