#include "markdown/MarkdownDocument.h"

#include "markdown/LinkPolicy.h"
#include "markdown/Logging.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cstring>
#include <memory>
#include <vector>

namespace wispen {

namespace {

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserDeleter>;
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;
using IterPtr = std::unique_ptr<cmark_iter, IterDeleter>;

void registerExtensions() {
    // The registry is global and filled once; a function-local static makes that thread-safe.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    (void)registered;
}

bool attach(cmark_parser* parser, const char* name) {
    cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
    if (extension == nullptr) {
        qCWarning(lcMarkdown) << "cmark-gfm has no extension" << name;
        return false;
    }
    return cmark_parser_attach_syntax_extension(parser, extension) != 0;
}

bool isType(cmark_node* node, const char* typeString) {
    const char* type = cmark_node_get_type_string(node);
    return type != nullptr && std::strcmp(type, typeString) == 0;
}

// A table's rows: the header row has a type name of its own.
bool isRow(cmark_node* node) {
    return isType(node, "table_row") || isType(node, "table_header");
}

QString literal(cmark_node* node) {
    return QString::fromUtf8(cmark_node_get_literal(node));
}

// Appends `text` with every character that means something in Qt's rich text escaped. With
// `keepSpaces`, runs of spaces are kept (rich text folds them).
void appendEscaped(QString& out, QStringView text, bool keepSpaces = false) {
    out.reserve(out.size() + text.size());
    QChar previous;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        case ' ':
            out += (keepSpaces && previous == QLatin1Char(' ')) ? QLatin1String("&nbsp;")
                                                                : QLatin1String(" ");
            break;
        default:
            out += c;
            break;
        }
        previous = c;
    }
}

// Text shown as it is: escaped, line breaks kept.
QString plainRichText(QStringView text) {
    QString out;
    const auto lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += QLatin1String("<br>");
        }
        appendEscaped(out, lines[i], true);
    }
    return out;
}

QString trimmedTrailingNewline(QString text) {
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) {
        text.chop(1);
    }
    return text;
}

// The text of a subtree without any formatting (an image's description).
QString plainText(cmark_node* root) {
    QString out;
    IterPtr iter(cmark_iter_new(root));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) {
            continue;
        }
        cmark_node* node = cmark_iter_get_node(iter.get());
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
            out += literal(node);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            out += QLatin1Char(' ');
            break;
        default:
            break;
        }
    }
    return out;
}

class InlineRenderer {
public:
    explicit InlineRenderer(QString linkStyle)
        : m_linkStyle(std::move(linkStyle)) {}

    // The inline content of a leaf block (paragraph, heading, table cell) as rich text.
    QString render(cmark_node* block) {
        m_out.clear();
        m_italic = m_bold = m_strike = m_anchors = 0;
        m_links.clear();
        IterPtr iter(cmark_iter_new(block));
        cmark_event_type event;
        while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            if (node == block) {
                continue;
            }
            const bool entering = event == CMARK_EVENT_ENTER;
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_HTML_INLINE: // raw HTML is shown, never interpreted
                appendEscaped(m_out, literal(node));
                break;
            case CMARK_NODE_SOFTBREAK: // a reply's lines stay lines, as in a chat
            case CMARK_NODE_LINEBREAK:
                m_out += QLatin1String("<br>");
                break;
            case CMARK_NODE_CODE:
                m_out += QLatin1String("<code>");
                appendEscaped(m_out, literal(node), true);
                m_out += QLatin1String("</code>");
                break;
            case CMARK_NODE_EMPH:
                toggle(m_italic, entering, QLatin1String("i"));
                break;
            case CMARK_NODE_STRONG:
                toggle(m_bold, entering, QLatin1String("b"));
                break;
            case CMARK_NODE_LINK:
                if (entering) {
                    openLink(cmark_node_get_url(node));
                } else {
                    closeLink();
                }
                break;
            case CMARK_NODE_IMAGE:
                // Never fetched: its description stands in, as a link when the target may be one.
                image(node);
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                break;
            default:
                if (isType(node, "strikethrough")) {
                    toggle(m_strike, entering, QLatin1String("s"));
                }
                break;
            }
        }
        return m_out;
    }

private:
    // Nested emphasis of one kind shows as one tag: the markup stays shallow however deep the
    // Markdown nests, and the tags stay balanced because the tree is.
    void toggle(int& depth, bool entering, QLatin1String tag) {
        if (entering ? depth++ == 0 : --depth == 0) {
            m_out += QLatin1Char('<');
            if (!entering) {
                m_out += QLatin1Char('/');
            }
            m_out += tag;
            m_out += QLatin1Char('>');
        }
    }

    bool openAnchor(const char* target) {
        QUrl url;
        if (m_anchors > 0 || target == nullptr || !isAllowedLink(QString::fromUtf8(target), &url)) {
            return false;
        }
        m_out += QLatin1String("<a href=\"");
        appendEscaped(m_out, url.toString(QUrl::FullyEncoded));
        m_out += QLatin1Char('"');
        m_out += m_linkStyle;
        m_out += QLatin1Char('>');
        ++m_anchors;
        return true;
    }

    void closeAnchor() {
        m_out += QLatin1String("</a>");
        --m_anchors;
    }

    void openLink(const char* target) { m_links.push_back(openAnchor(target)); }

    void closeLink() {
        if (!m_links.empty() && m_links.back()) {
            closeAnchor();
        }
        if (!m_links.empty()) {
            m_links.pop_back();
        }
    }

    void image(cmark_node* node) {
        const char* target = cmark_node_get_url(node);
        QString description = plainText(node);
        const bool anchor = openAnchor(target);
        if (description.isEmpty() && anchor) {
            description = QString::fromUtf8(target);
        }
        appendEscaped(m_out, description);
        if (anchor) {
            closeAnchor();
        }
    }

    const QString m_linkStyle;
    QString m_out;
    int m_italic = 0;
    int m_bold = 0;
    int m_strike = 0;
    int m_anchors = 0;
    std::vector<bool> m_links; // whether each open link became an anchor
};

struct OpenList {
    bool ordered = false;
    int number = 1;
};

class Flattener {
public:
    Flattener(const QByteArray& source, const MarkdownOptions& options, QList<MarkdownBlock>& out)
        : m_source(source)
        , m_out(out)
        , m_maxBlocks(std::max(options.maxBlocks, 1))
        , m_inlines(linkStyle(options.linkColor)) {}

    bool truncated() const { return m_truncated; }

    void flatten(cmark_node* document) {
        IterPtr iter(cmark_iter_new(document));
        cmark_event_type event;
        while (!m_truncated && (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            cmark_node* node = cmark_iter_get_node(iter.get());
            const bool entering = event == CMARK_EVENT_ENTER;
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_DOCUMENT:
                break;
            case CMARK_NODE_BLOCK_QUOTE:
                if (entering) {
                    flushItem(node);
                    ++m_quoteDepth;
                } else {
                    --m_quoteDepth;
                }
                break;
            case CMARK_NODE_LIST:
                if (entering) {
                    flushItem(node);
                    m_lists.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST,
                                       cmark_node_get_list_start(node)});
                } else {
                    m_lists.pop_back();
                }
                break;
            case CMARK_NODE_ITEM:
                if (entering) {
                    m_itemPending = true;
                } else {
                    flushItem(node);
                    if (!m_lists.empty()) {
                        ++m_lists.back().number;
                    }
                }
                break;
            case CMARK_NODE_PARAGRAPH: {
                MarkdownBlock block =
                    m_itemPending ? itemBlock(node) : blockOf(MarkdownBlockKind::Paragraph);
                m_itemPending = false;
                block.richText = m_inlines.render(node);
                append(node, std::move(block));
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                break;
            }
            case CMARK_NODE_HEADING: {
                flushItem(node);
                MarkdownBlock block = blockOf(MarkdownBlockKind::Heading);
                block.headingLevel = cmark_node_get_heading_level(node);
                block.richText = m_inlines.render(node);
                append(node, std::move(block));
                cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                break;
            }
            case CMARK_NODE_CODE_BLOCK: {
                flushItem(node);
                MarkdownBlock block = blockOf(MarkdownBlockKind::CodeBlock);
                block.code = trimmedTrailingNewline(literal(node));
                const QString info = QString::fromUtf8(cmark_node_get_fence_info(node)).trimmed();
                block.language = info.section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
                append(node, std::move(block));
                break;
            }
            case CMARK_NODE_HTML_BLOCK: {
                // Raw HTML is shown as the text it is.
                flushItem(node);
                MarkdownBlock block = blockOf(MarkdownBlockKind::Paragraph);
                block.richText = plainRichText(trimmedTrailingNewline(literal(node)));
                append(node, std::move(block));
                break;
            }
            case CMARK_NODE_THEMATIC_BREAK:
                flushItem(node);
                append(node, blockOf(MarkdownBlockKind::ThematicBreak));
                break;
            default:
                if (isType(node, "table")) {
                    flushItem(node);
                    appendTable(node);
                    cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
                }
                // Anything else (an extension's container) only holds blocks: walk into it.
                break;
            }
        }
    }

    // Shows `text` as it is, one paragraph per run of non-blank lines, within the block limit.
    void appendPlain(QStringView text) {
        static const QRegularExpression blankLines(
            QStringLiteral("(?:\r\n|\r|\n)[ \t]*(?:\r\n|\r|\n)\\s*"));
        qsizetype start = 0;
        const QString whole = text.toString();
        while (start < whole.size()) {
            const QRegularExpressionMatch match = blankLines.match(whole, start);
            if (!match.hasMatch() || !fits(1)) {
                appendPlainParagraph(QStringView(whole).mid(start));
                return;
            }
            appendPlainParagraph(QStringView(whole).mid(start, match.capturedStart() - start));
            start = match.capturedEnd();
        }
    }

private:
    static QString linkStyle(const QString& color) {
        static const QRegularExpression hexColor(QStringLiteral("\\A#[0-9A-Fa-f]{6}\\z"));
        return hexColor.match(color).hasMatch() ? QStringLiteral(" style=\"color:%1\"").arg(color)
                                                : QString();
    }

    MarkdownBlock blockOf(MarkdownBlockKind kind) const {
        MarkdownBlock block;
        block.kind = kind;
        block.quoteDepth = m_quoteDepth;
        block.listDepth = static_cast<int>(m_lists.size());
        return block;
    }

    // The block that starts a list item, holding its marker.
    MarkdownBlock itemBlock(cmark_node* item) const {
        MarkdownBlock block = blockOf(MarkdownBlockKind::ListItem);
        if (!m_lists.empty()) {
            const OpenList& list = m_lists.back();
            block.marker = list.ordered ? MarkdownListMarker::Ordered : MarkdownListMarker::Bullet;
            block.number = list.ordered ? list.number : 0;
        }
        while (item != nullptr && cmark_node_get_type(item) != CMARK_NODE_ITEM) {
            item = cmark_node_parent(item);
        }
        if (item != nullptr && isType(item, "tasklist")) {
            block.task = cmark_gfm_extensions_get_tasklist_item_checked(item)
                             ? MarkdownTask::Checked
                             : MarkdownTask::Unchecked;
        }
        return block;
    }

    // A list item whose first block is not a paragraph (or that is empty) gets a marker of its
    // own before that block.
    void flushItem(cmark_node* node) {
        if (m_itemPending) {
            m_itemPending = false;
            append(node, itemBlock(node));
        }
    }

    void appendTable(cmark_node* node) {
        MarkdownBlock block = blockOf(MarkdownBlockKind::Table);
        MarkdownTable& table = block.table;
        const int columns = cmark_gfm_extensions_get_table_columns(node);
        const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
        for (int column = 0; column < columns; ++column) {
            switch (alignments != nullptr ? alignments[column] : 0) {
            case 'l':
                table.alignments.append(MarkdownAlignment::Left);
                break;
            case 'c':
                table.alignments.append(MarkdownAlignment::Center);
                break;
            case 'r':
                table.alignments.append(MarkdownAlignment::Right);
                break;
            default:
                table.alignments.append(MarkdownAlignment::None);
                break;
            }
        }
        qsizetype rows = 0;
        for (cmark_node* row = cmark_node_first_child(node); row != nullptr;
             row = cmark_node_next(row)) {
            rows += isRow(row) ? 1 : 0;
        }
        const qsizetype weight = 1 + rows * columns;
        if (!fits(weight)) {
            truncateAt(node);
            return;
        }
        for (cmark_node* row = cmark_node_first_child(node); row != nullptr;
             row = cmark_node_next(row)) {
            if (!isRow(row)) {
                continue;
            }
            QStringList cells;
            for (cmark_node* cell = cmark_node_first_child(row);
                 cell != nullptr && cells.size() < columns;
                 cell = cmark_node_next(cell)) {
                cells.append(m_inlines.render(cell));
            }
            while (cells.size() < columns) {
                cells.append(QString());
            }
            if (cmark_gfm_extensions_get_table_row_is_header(row)) {
                table.header = cells;
            } else {
                table.rows.append(cells);
            }
        }
        append(node, std::move(block), weight);
    }

    // Whether a block of `weight` fits and leaves room for the last one.
    bool fits(qsizetype weight) const { return m_weight + weight < m_maxBlocks; }

    void append(cmark_node* node, MarkdownBlock block, qsizetype weight = 1) {
        if (m_truncated) {
            return;
        }
        if (!fits(weight)) {
            truncateAt(node);
            return;
        }
        m_weight += weight;
        m_out.append(std::move(block));
    }

    // The last block: the source from `node`'s first line on, as plain text.
    void truncateAt(cmark_node* node) {
        m_truncated = true;
        const qsizetype offset = lineOffset(cmark_node_get_start_line(node));
        MarkdownBlock block;
        block.richText = plainRichText(QString::fromUtf8(m_source.mid(offset)).trimmed());
        m_out.append(std::move(block));
        ++m_weight;
    }

    void appendPlainParagraph(QStringView text) {
        const QStringView trimmed = text.trimmed();
        if (trimmed.isEmpty()) {
            return;
        }
        MarkdownBlock block;
        block.richText = plainRichText(trimmed);
        m_out.append(std::move(block));
        ++m_weight;
    }

    // Byte offset of the 1-based `line` in the source, lines ending as the parser ends them.
    qsizetype lineOffset(int line) const {
        qsizetype offset = 0;
        for (int current = 1; current < line && offset < m_source.size(); ++current) {
            const qsizetype end = [&] {
                for (qsizetype i = offset; i < m_source.size(); ++i) {
                    if (m_source[i] == '\n' || m_source[i] == '\r') {
                        return i;
                    }
                }
                return m_source.size();
            }();
            offset = end + 1;
            if (end + 1 < m_source.size() && m_source[end] == '\r' && m_source[end + 1] == '\n') {
                ++offset;
            }
        }
        return std::min(offset, m_source.size());
    }

    const QByteArray& m_source;
    QList<MarkdownBlock>& m_out;
    const qsizetype m_maxBlocks;
    InlineRenderer m_inlines;
    std::vector<OpenList> m_lists;
    int m_quoteDepth = 0;
    bool m_itemPending = false;
    bool m_truncated = false;
    qsizetype m_weight = 0;
};

} // namespace

MarkdownDocument MarkdownDocument::parse(QStringView markdown, const MarkdownOptions& options) {
    MarkdownDocument document;
    const QByteArray source = markdown.toUtf8();
    document.m_screening = screenMarkdown(std::string_view(source.constData(), source.size()));
    Flattener flattener(source, options, document.m_blocks);
    if (!document.m_screening.markdown) {
        flattener.appendPlain(markdown);
        return document;
    }

    registerExtensions();
    ParserPtr parser(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
    attach(parser.get(), "strikethrough");
    attach(parser.get(), "tasklist");
    if (document.m_screening.tables) {
        attach(parser.get(), "table");
    }
    if (document.m_screening.autolinks) {
        attach(parser.get(), "autolink");
    }
    cmark_parser_feed(parser.get(), source.constData(), static_cast<size_t>(source.size()));
    const NodePtr root(cmark_parser_finish(parser.get()));
    if (root == nullptr) {
        flattener.appendPlain(markdown);
        return document;
    }
    flattener.flatten(root.get());
    document.m_truncated = flattener.truncated();
    return document;
}

} // namespace wispen
