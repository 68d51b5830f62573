#include "voice/TranscriptMerger.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace wispen {

namespace {

// Code-unit offset after the first `count` grapheme clusters of `text` (its length when shorter).
qsizetype offsetAfterCharacters(const QString& text, qsizetype count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype offset = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            return text.size();
        }
        offset = next;
    }
    return offset;
}

bool isGraphemeBoundary(const QString& text, qsizetype offset) {
    if (offset <= 0 || offset >= text.size()) {
        return true;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(offset);
    return finder.isAtBoundary();
}

// Trims spaces and tabs only; line breaks stay.
QString trimSpacesAndTabs(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin))) {
        ++begin;
    }
    while (end > begin && blank(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

} // namespace

qsizetype TranscriptMerger::characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0) {
        ++count;
    }
    return count;
}

QString TranscriptMerger::leftCharacters(const QString& text, qsizetype count) {
    return text.left(offsetAfterCharacters(text, count));
}

bool TranscriptMerger::startsWith(const QString& text, const QString& prefix) {
    // A prefix that ends inside a character (a base letter followed by a combining mark in
    // `text`) does not count.
    return text.startsWith(prefix) && isGraphemeBoundary(text, prefix.size());
}

void TranscriptMerger::commitSegment(const QString& segment) {
    m_confirmedText =
        m_confirmedText.isEmpty() ? segment : m_confirmedText + QLatin1Char(' ') + segment;
}

TranscriptUpdate TranscriptMerger::apply(const QString& text, bool isFinal) {
    if (m_segments == Segments::EndWithFinal) {
        if (isFinal) {
            if (!text.isEmpty()) {
                commitSegment(text);
            }
            m_currentSegmentText.clear();
            return {QString(), true, m_confirmedText};
        }
        m_currentSegmentText = text;
        return {text, false, m_confirmedText};
    }

    if (isFinal) {
        if (m_confirmedText.isEmpty()) {
            m_confirmedText = text;
        } else if (startsWith(text, m_confirmedText)) {
            m_confirmedText = text;
        } else if (!text.isEmpty()) {
            // A segment that ended without words confirms nothing (no dangling space).
            commitSegment(text);
        }
        m_currentSegmentText.clear();
        return {QString(), true, m_confirmedText};
    }

    // A new segment has begun when the start of the hypothesis no longer matches the start of
    // the previous one: the previous hypothesis is then all the recogniser will say about it.
    if (!m_currentSegmentText.isEmpty() && !text.isEmpty()) {
        const qsizetype shorter =
            std::min(characterCount(m_currentSegmentText), characterCount(text));
        if (shorter >= 3) {
            const qsizetype n = std::min<qsizetype>(5, shorter);
            if (leftCharacters(m_currentSegmentText, n) != leftCharacters(text, n)) {
                commitSegment(m_currentSegmentText);
            }
        }
    }
    m_currentSegmentText = text;

    QString tail = text;
    if (!m_confirmedText.isEmpty() && startsWith(text, m_confirmedText)) {
        tail = trimSpacesAndTabs(text.mid(m_confirmedText.size()));
    }
    return {tail, false, m_confirmedText};
}

QString TranscriptMerger::result() const {
    if (m_currentSegmentText.isEmpty()) {
        return m_confirmedText;
    }
    if (m_confirmedText.isEmpty()) {
        return m_currentSegmentText;
    }
    if (m_segments == Segments::MayRestart && startsWith(m_currentSegmentText, m_confirmedText)) {
        return m_currentSegmentText;
    }
    return m_confirmedText + QLatin1Char(' ') + m_currentSegmentText;
}

void TranscriptMerger::reset() {
    m_confirmedText.clear();
    m_currentSegmentText.clear();
}

} // namespace wispen
