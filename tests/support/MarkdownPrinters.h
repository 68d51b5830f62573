#pragma once

#include "markdown/MarkdownDocument.h"

#include <ostream>

namespace wispen {

// Lets GoogleTest print blocks readably in failure messages: one line per block.
inline void PrintTo(const MarkdownBlock& block, std::ostream* out) {
    *out << "{kind " << static_cast<int>(block.kind) << ", rich \"" << block.richText.toStdString()
         << "\", code \"" << block.code.toStdString() << "\", language \""
         << block.language.toStdString() << "\", h" << block.headingLevel << ", quote "
         << block.quoteDepth << ", list " << block.listDepth << ", marker "
         << static_cast<int>(block.marker) << " #" << block.number << ", task "
         << static_cast<int>(block.task) << ", table " << block.table.header.size() << "x"
         << block.table.rows.size() << "}";
}

} // namespace wispen
