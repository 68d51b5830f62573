// Fuzzes a reply's Markdown through MarkdownDocument::parse and checks what a view relies on:
// rich text holds only the safe markup (formatting, <br>, anchors to http, https and mailto), code
// is never markup, tables are rectangular, and the block limit holds. Slow inputs (a cost that is
// not linear) show up through libFuzzer's -timeout and -report_slow_units.
#include "markdown/MarkdownDocument.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace wispen;

namespace {

void fail(const char* what, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.toUtf8().constData());
    std::abort();
}

void checkRichText(const QString& rich) {
    static const QRegularExpression tag(QStringLiteral("<([^>]*)>"));
    static const QRegularExpression allowed(
        QStringLiteral("\\A(?:/?(?:b|i|s|code)|br|/a|a href=\"(?:https?|mailto):[^\"<>]*\""
                       "(?: style=\"color:#[0-9A-Fa-f]{6}\")?)\\z"));
    for (auto it = tag.globalMatch(rich); it.hasNext();) {
        if (!allowed.match(it.next().captured(1)).hasMatch()) {
            fail("unexpected markup", rich);
        }
    }
    if (rich.count(QLatin1Char('<')) != rich.count(QLatin1Char('>'))) {
        fail("stray angle bracket", rich);
    }
    if (rich.count(QLatin1String("<a ")) != rich.count(QLatin1String("</a>"))) {
        fail("unbalanced anchors", rich);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QLoggingCategory::setFilterRules(QStringLiteral("wispen.markdown.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks a block limit, so that cutting a document short is fuzzed as well.
    MarkdownOptions options;
    options.linkColor = QStringLiteral("#0a84ff");
    options.maxBlocks = data[0] < 128 ? 2000 : 1 + data[0] % 16;
    const QString markdown =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const MarkdownDocument document = MarkdownDocument::parse(markdown, options);
    if (document.blocks().size() > options.maxBlocks) {
        fail("more blocks than the limit", markdown);
    }
    for (const MarkdownBlock& block : document.blocks()) {
        checkRichText(block.richText);
        if (block.kind == MarkdownBlockKind::CodeBlock && !block.richText.isEmpty()) {
            fail("code block with markup", markdown);
        }
        const auto columns = block.table.alignments.size();
        if (block.kind == MarkdownBlockKind::Table && block.table.header.size() != columns) {
            fail("header not as wide as the table", markdown);
        }
        for (const QString& cell : block.table.header) {
            checkRichText(cell);
        }
        for (const QStringList& row : block.table.rows) {
            if (row.size() != columns) {
                fail("row not as wide as the table", markdown);
            }
            for (const QString& cell : row) {
                checkRichText(cell);
            }
        }
    }
    return 0;
}
