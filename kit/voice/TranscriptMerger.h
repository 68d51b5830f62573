#pragma once

#include "voice/TranscriptionEngine.h"

#include <QString>

namespace wispen {

// Joins the segments of a recogniser that may abandon its running hypothesis and start a new
// segment at any time. Fed with (text, isFinal) hypotheses in arrival order, it keeps the text
// confirmed so far and the latest hypothesis of the open segment, and says what to show.
// A plain value: no threads, no time.
class TranscriptMerger {
public:
    // Applies one hypothesis and returns the update to publish.
    TranscriptUpdate apply(const QString& text, bool isFinal);

    // The transcript once audio has ended: the confirmed text and the open segment, merged.
    QString result() const;

    void reset();
    // Forgets the open segment; the confirmed text stays.
    void clearSegment() { m_currentSegmentText.clear(); }

    const QString& confirmedText() const { return m_confirmedText; }
    const QString& currentSegmentText() const { return m_currentSegmentText; }

    // Character helpers over user-perceived characters (grapheme clusters).
    static qsizetype characterCount(const QString& text);
    static QString leftCharacters(const QString& text, qsizetype count);
    static bool startsWith(const QString& text, const QString& prefix);

private:
    void commitSegment(const QString& segment);

    QString m_confirmedText;
    QString m_currentSegmentText;
};

} // namespace wispen
