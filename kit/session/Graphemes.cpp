#include "session/Graphemes.h"

#include <QTextBoundaryFinder>

namespace wispen {

namespace {

// The code-unit offset just after the first `count` grapheme clusters.
qsizetype graphemeOffset(const QString& text, qsizetype count) {
    if (count <= 0) {
        return 0;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++seen == count) {
            return finder.position();
        }
    }
    return text.size();
}

} // namespace

qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0) {
        ++count;
    }
    return count;
}

QString leftGraphemes(const QString& text, qsizetype count) {
    return text.left(graphemeOffset(text, count));
}

QString dropGraphemes(const QString& text, qsizetype count) {
    return text.mid(graphemeOffset(text, count));
}

} // namespace wispen
