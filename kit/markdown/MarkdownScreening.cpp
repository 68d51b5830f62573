#include "markdown/MarkdownScreening.h"

#include "markdown/Logging.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace wispen {

namespace {

using Cost = std::uint64_t;

// Budgets in steps of the parser's inner loops (about a nanosecond each on this class of
// machine); ordinary replies stay orders of magnitude below them.
// Σ cells² over all lines: building a row appends each cell at the tail of a list.
constexpr Cost kRowBudget = 25'000'000;
// Bytes re-read for table headers, beyond a few passes over the text.
constexpr Cost kRereadFloor = 1'000'000;
constexpr Cost kRereadPerByte = 4;
// Empty cells added to rows shorter than their header (each is a node of its own).
constexpr Cost kPaddingBudget = 256 * 1024;
// Bytes rescanned by the autolink extension.
constexpr Cost kAutolinkBudget = 16'000'000;
// Image brackets walked over when links close.
constexpr Cost kBracketBudget = 10'000'000;

constexpr Cost kMaxCost = std::numeric_limits<Cost>::max();

Cost add(Cost a, Cost b) {
    return a > kMaxCost - b ? kMaxCost : a + b;
}

Cost multiply(Cost a, Cost b) {
    return (a != 0 && b > kMaxCost / a) ? kMaxCost : a * b;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The columns of a line that could be a table's delimiter row ("|:--|--:|") once block quote
// markers and indentation are taken off: its pieces between pipes that hold a dash; 0 for any
// other line.
std::uint64_t delimiterColumns(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) {
        ++i;
    }
    std::uint64_t columns = 0;
    bool dash = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '-') {
            dash = true;
        } else if (c == '|') {
            columns += dash ? 1 : 0;
            dash = false;
        } else if (c != ':' && !isAsciiSpace(c)) {
            return 0;
        }
    }
    return columns + (dash ? 1 : 0);
}

// Costs of the table extension, line by line. A table ends at the latest at a blank line, so
// the padding of a line is bounded by the widest delimiter row since the last blank line; the
// paragraph a delimiter row re-reads ends at the latest at a line that is blank inside its
// block quotes.
struct TableCosts {
    Cost rows = 0;
    Cost rereads = 0;
    Cost padding = 0;

    Cost region = 0; // bytes since the last line that was blank inside block quotes
    Cost widest = 0; // widest delimiter-like row since the last blank line

    void addLine(std::string_view line) {
        const auto pipes = static_cast<Cost>(std::count(line.begin(), line.end(), '|'));
        const Cost lineCells = pipes + 1;
        rows = add(rows, multiply(lineCells, lineCells));

        const bool blank = std::all_of(line.begin(), line.end(), isAsciiSpace);
        const bool blankInQuote = std::all_of(
            line.begin(), line.end(), [](char c) { return isAsciiSpace(c) || c == '>'; });
        if (blank) {
            widest = 0;
        }
        if (blankInQuote) {
            region = 0;
            return;
        }
        // Each cell of a re-read row costs an allocation or two besides its bytes.
        region = add(region, add(line.size() + 1, multiply(lineCells, 16)));
        if (const Cost columns = delimiterColumns(line); columns > 0) {
            rereads = add(rereads, region);
            widest = std::max(widest, columns);
        }
        // Cells a row holds itself cost as much as its bytes; the empty ones added to reach the
        // header's width cost without any.
        const Cost ownCells = pipes > 1 ? pipes - 1 : 1;
        padding = add(padding, widest > ownCells ? widest - ownCells : 0);
    }
};

// Costs of the autolink extension for one word (a run without white space or '<', which end
// every link it finds): each candidate rescans the rest of the word, and each ')' or ';' it
// trims from a link's end rescans the link.
Cost autolinkCost(std::string_view word) {
    Cost candidates = 0;
    Cost trims = 0;
    Cost ats = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        switch (word[i]) {
        case 'w':
            if (word.substr(i, 4) == "www.") {
                ++candidates;
            }
            break;
        case ':':
            if (word.substr(i, 3) == "://") {
                ++candidates;
            }
            break;
        case ')':
        case ';':
            ++trims;
            break;
        case '@':
            ++ats;
            break;
        default:
            break;
        }
    }
    const Cost length = word.size();
    return add(multiply(multiply(candidates, length), add(trims, 1)), multiply(ats, length));
}

// Walks of the bracket stack: every ']' may walk over every image opener before it in the same
// paragraph.
struct BracketCosts {
    Cost total = 0;
    Cost images = 0;
    Cost closers = 0;

    void addLine(std::string_view line) {
        const bool blankInQuote = std::all_of(
            line.begin(), line.end(), [](char c) { return isAsciiSpace(c) || c == '>'; });
        if (blankInQuote) {
            finishParagraph();
            return;
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == ']') {
                ++closers;
            } else if (line[i] == '!' && i + 1 < line.size() && line[i + 1] == '[') {
                ++images;
            }
        }
    }

    void finishParagraph() {
        total = add(total, multiply(images, closers));
        images = 0;
        closers = 0;
    }
};

} // namespace

MarkdownScreening screenMarkdown(std::string_view utf8) {
    TableCosts tables;
    BracketCosts brackets;
    // Lines end at "\n", "\r" or "\r\n", as for the parser.
    std::size_t start = 0;
    while (start < utf8.size()) {
        std::size_t end = utf8.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = utf8.size();
        }
        const std::string_view line = utf8.substr(start, end - start);
        tables.addLine(line);
        brackets.addLine(line);
        start = end + 1;
        if (end + 1 < utf8.size() && utf8[end] == '\r' && utf8[end + 1] == '\n') {
            ++start;
        }
    }
    brackets.finishParagraph();

    Cost autolinks = 0;
    std::size_t word = 0;
    for (std::size_t i = 0; i <= utf8.size(); ++i) {
        if (i == utf8.size() || isAsciiSpace(utf8[i]) || utf8[i] == '<') {
            if (i > word) {
                autolinks = add(autolinks, autolinkCost(utf8.substr(word, i - word)));
            }
            word = i + 1;
        }
    }

    const Cost rereadBudget = std::max(kRereadFloor, multiply(utf8.size(), kRereadPerByte));
    MarkdownScreening screening;
    screening.tables = tables.rows <= kRowBudget && tables.rereads <= rereadBudget &&
                       tables.padding <= kPaddingBudget;
    screening.autolinks = autolinks <= kAutolinkBudget;
    screening.markdown = brackets.total <= kBracketBudget;
    if (!screening.tables || !screening.autolinks || !screening.markdown) {
        qCDebug(lcMarkdown) << "Markdown of" << utf8.size() << "bytes: tables" << screening.tables
                            << "autolinks" << screening.autolinks << "formatting"
                            << screening.markdown << "(table rows" << tables.rows << "re-reads"
                            << tables.rereads << "padding" << tables.padding << "autolink scans"
                            << autolinks << "bracket walks" << brackets.total << ")";
    }
    return screening;
}

} // namespace wispen
