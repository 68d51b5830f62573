#pragma once

#include "markdown/MarkdownScreening.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace wispen {

enum class MarkdownBlockKind { Paragraph, Heading, CodeBlock, ListItem, Table, ThematicBreak };
enum class MarkdownListMarker { None, Bullet, Ordered };
enum class MarkdownTask { None, Unchecked, Checked };
enum class MarkdownAlignment { None, Left, Center, Right };

struct MarkdownTable {
    QList<MarkdownAlignment> alignments; // one per column
    QStringList header;                  // rich text, one per column
    QList<QStringList> rows;             // rich text, each row one per column

    bool operator==(const MarkdownTable&) const = default;
};

// One block of a reply, flattened: containers (block quotes, lists) become depths on the blocks
// they hold. `richText` is the small HTML subset a Qt rich-text view shows — <b>, <i>, <s>,
// <code>, <br> and <a href> for allowed links only — with all of the reply's own text escaped,
// so raw HTML in the reply reads as text and nothing is ever fetched (no <img>). A line break
// inside a paragraph stays a line break, as chat replies are written.
struct MarkdownBlock {
    MarkdownBlockKind kind = MarkdownBlockKind::Paragraph;
    QString richText; // paragraph, heading, list item (its first paragraph)
    QString code;     // code block: the code as plain text, never markup
    QString language; // code block: first word of the fence's info string
    int headingLevel = 0;
    int quoteDepth = 0; // block quotes around the block
    int listDepth = 0;  // lists around the block: 1 for a top-level list's items and their blocks
    MarkdownListMarker marker = MarkdownListMarker::None; // list items only
    int number = 0;                                       // ordered list items only
    MarkdownTask task = MarkdownTask::None;               // list items only
    MarkdownTable table;                                  // tables only

    bool operator==(const MarkdownBlock&) const = default;
};

struct MarkdownOptions {
    // Colour of links as "#rrggbb" (anything else: the view's own link colour).
    QString linkColor;
    // At most this many blocks, a table counting one per cell as well; what follows is shown as
    // its plain source text in one last paragraph, so a huge reply cannot flood a view.
    int maxBlocks = 2000;

    bool operator==(const MarkdownOptions&) const = default;
};

// A reply's Markdown (CommonMark with GitHub's tables, strikethrough, task lists and autolinks)
// parsed by cmark-gfm into flat blocks. Parsing takes time and memory linear in the text's size:
// parser features whose cost would grow faster on a given text are left off for it (see
// MarkdownScreening), and the result is bounded by `maxBlocks`.
class MarkdownDocument {
public:
    MarkdownDocument() = default;

    static MarkdownDocument parse(QStringView markdown, const MarkdownOptions& options = {});

    const QList<MarkdownBlock>& blocks() const { return m_blocks; }
    // The parser features that were used for this text.
    const MarkdownScreening& screening() const { return m_screening; }
    // Whether the block limit cut the formatted part short.
    bool isTruncated() const { return m_truncated; }

    bool operator==(const MarkdownDocument&) const = default;

private:
    QList<MarkdownBlock> m_blocks;
    MarkdownScreening m_screening;
    bool m_truncated = false;
};

} // namespace wispen
