#pragma once

#include <string_view>

namespace wispen {

// Which features of the parser may run on a given text. cmark-gfm 0.29.0.gfm.6 (Debian bookworm)
// has paths whose cost grows with the square of the input or worse:
// - pipe tables: each delimiter-like line re-reads the whole paragraph above it; a row's cells
//   are kept in a list appended at its tail; rows shorter than the header are padded with empty
//   cells, so a few bytes can make millions of nodes;
// - autolinks: every "www.", "://" and "@" rescans the rest of its word, and every ")" trimmed
//   from a link's end rescans the link;
// - link brackets: closing a link walks every image bracket still open in the paragraph.
// One linear pass estimates each of these costs; a feature whose cost is over its budget is left
// off for this text (tables and autolinks then read as plain text). Brackets cannot be switched
// off: such a text is shown without Markdown formatting.
struct MarkdownScreening {
    bool tables = true;
    bool autolinks = true;
    bool markdown = true; // false: show the text as it is

    bool operator==(const MarkdownScreening&) const = default;
};

MarkdownScreening screenMarkdown(std::string_view utf8);

} // namespace wispen
