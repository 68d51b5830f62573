#pragma once

#include "voice/TranscriptionEngine.h"

#include <QString>

namespace wispen {

// Joins the segments of a recogniser into one transcript. Fed with (text, isFinal) hypotheses in
// arrival order, it keeps the text confirmed so far and the latest hypothesis of the open
// segment, and says what to show. A plain value: no threads, no time.
class TranscriptMerger {
public:
    // How the recogniser reports its segments.
    enum class Segments {
        // It may abandon its running hypothesis and begin a new segment without a final result,
        // and a hypothesis may repeat text it confirmed before. A changed start of the
        // hypothesis is taken as a new segment, and confirmed text at the start of a hypothesis
        // is not shown or counted twice.
        MayRestart,
        // Every segment ends with its own final result, and a hypothesis holds the words of the
        // open segment only. Its start may be revised while the segment goes on, and a segment
        // may begin with the very words confirmed before; both are kept as said.
        EndWithFinal,
    };

    explicit TranscriptMerger(Segments segments = Segments::MayRestart)
        : m_segments(segments) {}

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

    Segments m_segments;
    QString m_confirmedText;
    QString m_currentSegmentText;
};

} // namespace wispen
