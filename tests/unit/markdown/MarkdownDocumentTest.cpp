#include "markdown/MarkdownDocument.h"

#include "MarkdownPrinters.h"
#include "QtPrinters.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

using Kind = MarkdownBlockKind;
using Marker = MarkdownListMarker;
using Task = MarkdownTask;
using Blocks = QList<MarkdownBlock>;

QString operator""_q(const char* text, std::size_t size) {
    return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

MarkdownBlock paragraph(const QString& rich, int quoteDepth = 0, int listDepth = 0) {
    MarkdownBlock block;
    block.richText = rich;
    block.quoteDepth = quoteDepth;
    block.listDepth = listDepth;
    return block;
}

MarkdownBlock heading(int level, const QString& rich, int listDepth = 0) {
    MarkdownBlock block = paragraph(rich, 0, listDepth);
    block.kind = Kind::Heading;
    block.headingLevel = level;
    return block;
}

MarkdownBlock codeBlock(const QString& code, const QString& language, int listDepth = 0) {
    MarkdownBlock block;
    block.kind = Kind::CodeBlock;
    block.code = code;
    block.language = language;
    block.listDepth = listDepth;
    return block;
}

MarkdownBlock item(int depth,
                   Marker marker,
                   int number,
                   const QString& rich,
                   Task task = Task::None,
                   int quoteDepth = 0) {
    MarkdownBlock block = paragraph(rich, quoteDepth, depth);
    block.kind = Kind::ListItem;
    block.marker = marker;
    block.number = number;
    block.task = task;
    return block;
}

MarkdownBlock bullet(int depth, const QString& rich, Task task = Task::None) {
    return item(depth, Marker::Bullet, 0, rich, task);
}

MarkdownBlock thematicBreak() {
    MarkdownBlock block;
    block.kind = Kind::ThematicBreak;
    return block;
}

MarkdownBlock
table(QList<MarkdownAlignment> alignments, QStringList header, QList<QStringList> rows) {
    MarkdownBlock block;
    block.kind = Kind::Table;
    block.table = {std::move(alignments), std::move(header), std::move(rows)};
    return block;
}

QString repeatedTo(const QString& piece, qsizetype size) {
    return piece.repeated(size / piece.size() + 1).left(size);
}

// A reply of at least `size` bytes as an agent writes them: headings, prose with every inline kind,
// lists, task lists, code, tables and quotes.
QString realisticMarkdown(qsizetype size) {
    const QString section =
        "## Findings\n\n"
        "The **build** failed in `kit/voice` because *one* header was ~~missing~~ moved; see "
        "[the log](https://ci.example.com/run/42?tab=log&line=7) or www.example.org/docs.\n"
        "A second line of the same paragraph, with a hard break  \nafter it.\n\n"
        "- First step\n  - a nested detail\n- [x] done item\n- [ ] open item\n\n"
        "1. one\n2. two\n\n"
        "```cpp\nint main() { return a < b && c > d; }\n```\n\n"
        "| file | lines | status |\n|:-----|------:|:------:|\n| a.cpp | 12 | ok |\n"
        "| b.cpp | 7 | **bad** |\n\n"
        "> Quoted remark with a link to <https://example.net>.\n\n---\n\n"_q;
    return section.repeated(size / section.size() + 1);
}

// Every tag in `rich` is one the rich-text views are meant to get: formatting, line breaks and
// anchors to http, https and mailto targets only.
::testing::AssertionResult onlySafeMarkup(const QString& rich) {
    static const QRegularExpression tag(QStringLiteral("<([^>]*)>"));
    static const QRegularExpression allowed(
        QStringLiteral("\\A(?:/?(?:b|i|s|code)|br|/a|a href=\"(?:https?|mailto):[^\"<>]*\""
                       "(?: style=\"color:#[0-9A-Fa-f]{6}\")?)\\z"));
    for (auto it = tag.globalMatch(rich); it.hasNext();) {
        const QString inner = it.next().captured(1);
        if (!allowed.match(inner).hasMatch()) {
            return ::testing::AssertionFailure()
                   << "unexpected markup <" << inner.toStdString() << "> in " << rich.toStdString();
        }
    }
    if (rich.count(QLatin1Char('<')) != rich.count(QLatin1Char('>'))) {
        return ::testing::AssertionFailure()
               << "unbalanced angle brackets in " << rich.toStdString();
    }
    int anchors = 0; // open anchors; they never nest
    for (auto it = tag.globalMatch(rich); it.hasNext();) {
        const QString inner = it.next().captured(1);
        if (inner.startsWith(QLatin1String("a "))) {
            ++anchors;
        } else if (inner == QLatin1String("/a")) {
            --anchors;
        }
        if (anchors < 0 || anchors > 1) {
            return ::testing::AssertionFailure()
                   << "nested or stray anchor in " << rich.toStdString();
        }
    }
    if (anchors != 0) {
        return ::testing::AssertionFailure() << "unclosed anchor in " << rich.toStdString();
    }
    return ::testing::AssertionSuccess();
}

QStringList richTexts(const MarkdownDocument& document) {
    QStringList texts;
    for (const MarkdownBlock& block : document.blocks()) {
        texts.append(block.richText);
        texts.append(block.table.header);
        for (const QStringList& row : block.table.rows) {
            texts.append(row);
        }
    }
    return texts;
}

} // namespace

TEST(MarkdownDocument, FlattensEveryBlockKind) {
    const struct {
        const char* name;
        QString markdown;
        Blocks expected;
    } rows[] = {
        {"inline formatting",
         "Some **bold**, *it*, ~~gone~~ and `a<b>  c`"_q,
         {paragraph(
             "Some <b>bold</b>, <i>it</i>, <s>gone</s> and <code>a&lt;b&gt; &nbsp;c</code>"_q)}},
        {"nested emphasis of one kind is one tag",
         "***a*** and **b *c **d** e***"_q,
         {paragraph("<i><b>a</b></i> and <b>b <i>c d e</i></b>"_q)}},
        {"breaks and entities",
         "a  \nb\nc &lt;b&gt; &amp; \"q\" 'x'"_q,
         {paragraph("a<br>b<br>c &lt;b&gt; &amp; &quot;q&quot; &#39;x&#39;"_q)}},
        {"headings",
         "# One\n\nTwo\n---\n###### Six"_q,
         {heading(1, "One"_q), heading(2, "Two"_q), heading(6, "Six"_q)}},
        {"fenced code with a language",
         "```python title=\"x\"\nprint('<b>')\n\n  indented\n```"_q,
         {codeBlock("print('<b>')\n\n  indented"_q, "python"_q)}},
        {"indented code", "    x = 1\n    y = 2\n"_q, {codeBlock("x = 1\ny = 2"_q, QString())}},
        {"raw HTML block is literal text",
         "<div onclick=\"steal()\">\nhi\n</div>"_q,
         {paragraph("&lt;div onclick=&quot;steal()&quot;&gt;<br>hi<br>&lt;/div&gt;"_q)}},
        {"inline HTML is literal text",
         "a <script>alert(1)</script> <img src=x onerror=alert(1)> b"_q,
         {paragraph(
             "a &lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(1)&gt; b"_q)}},
        {"a remote image is its description, as a link",
         "![a *cat*](https://example.com/cat.png \"title\")"_q,
         {paragraph("<a href=\"https://example.com/cat.png\">a cat</a>"_q)}},
        {"an image without description shows its address",
         "![](https://example.com/i.png)"_q,
         {paragraph("<a href=\"https://example.com/i.png\">https://example.com/i.png</a>"_q)}},
        {"an image with a data URL is only its description",
         "![pixel](data:image/png;base64,AAAA) ![](file:///x.png)"_q,
         {paragraph("pixel "_q)}},
        {"javascript links are text",
         "[click](javascript:alert(1)) [two](JaVaScRiPt:alert(2)) <javascript:alert(3)>"_q,
         {paragraph("click two javascript:alert(3)"_q)}},
        {"file, data, custom and relative links are text",
         "[f](file:///etc/passwd) [d](data:text/html,x) [c](vscode://x) [r](/docs) [h](#top) "
         "[q](?a=1)"_q,
         {paragraph("f d c r h q"_q)}},
        {"http, https and mailto links are anchors",
         "[site](https://example.com/a?b=1&c=2 \"t\") [plain](HTTP://Example.com) "
         "<mailto:me@example.com>"_q,
         {paragraph("<a href=\"https://example.com/a?b=1&amp;c=2\">site</a> "
                    "<a href=\"http://example.com\">plain</a> "
                    "<a href=\"mailto:me@example.com\">mailto:me@example.com</a>"_q)}},
        {"autolinks",
         "see www.example.org, https://example.net/x_(y). or me@example.com"_q,
         {paragraph("see <a href=\"http://www.example.org\">www.example.org</a>, "
                    "<a href=\"https://example.net/x_(y)\">https://example.net/x_(y)</a>. or "
                    "<a href=\"mailto:me@example.com\">me@example.com</a>"_q)}},
        {"reference links follow the same rule",
         "[ok][a] [bad][b]\n\n[a]: https://example.com\n[b]: javascript:alert(1)"_q,
         {paragraph("<a href=\"https://example.com\">ok</a> bad"_q)}},
        {"link targets are encoded",
         "[x](<https://example.com/a b\"c>)"_q,
         {paragraph("<a href=\"https://example.com/a%20b%22c\">x</a>"_q)}},
        {"formatting inside links",
         "**[x *y*](https://a.example)**"_q,
         {paragraph("<b><a href=\"https://a.example\">x <i>y</i></a></b>"_q)}},
        {"nested lists",
         "- a\n  - b\n    1. c\n    2. d\n- e"_q,
         {bullet(1, "a"_q),
          bullet(2, "b"_q),
          item(3, Marker::Ordered, 1, "c"_q),
          item(3, Marker::Ordered, 2, "d"_q),
          bullet(1, "e"_q)}},
        {"ordered list from its start number",
         "7) x\n8) y"_q,
         {item(1, Marker::Ordered, 7, "x"_q), item(1, Marker::Ordered, 8, "y"_q)}},
        {"task lists",
         "- [ ] todo\n- [x] done\n  - [X] nested **done**\n- plain"_q,
         {bullet(1, "todo"_q, Task::Unchecked),
          bullet(1, "done"_q, Task::Checked),
          bullet(2, "nested <b>done</b>"_q, Task::Checked),
          bullet(1, "plain"_q)}},
        {"blocks that continue a list item",
         "- first\n\n  second\n\n  ```sh\n  ls\n  ```\n- # Title\n-\n- > quoted"_q,
         {bullet(1, "first"_q),
          paragraph("second"_q, 0, 1),
          codeBlock("ls"_q, "sh"_q, 1),
          bullet(1, QString()),
          heading(1, "Title"_q, 1),
          bullet(1, QString()),
          bullet(1, QString()),
          paragraph("quoted"_q, 1, 1)}},
        {"block quotes",
         "> quote\n> > deeper\n>\n> - in list"_q,
         {paragraph("quote"_q, 1),
          paragraph("deeper"_q, 2),
          item(1, Marker::Bullet, 0, "in list"_q, Task::None, 1)}},
        {"thematic break",
         "a\n\n***\n\nb"_q,
         {paragraph("a"_q), thematicBreak(), paragraph("b"_q)}},
        {"table with alignments, short rows padded",
         "| L | C | R | N |\n|:--|:-:|--:|---|\n| *1* | 2 |\n| a \\| b | `c` | <b>x</b> | 4 |"_q,
         {table({MarkdownAlignment::Left,
                 MarkdownAlignment::Center,
                 MarkdownAlignment::Right,
                 MarkdownAlignment::None},
                {"L"_q, "C"_q, "R"_q, "N"_q},
                {{"<i>1</i>"_q, "2"_q, QString(), QString()},
                 {"a | b"_q, "<code>c</code>"_q, "&lt;b&gt;x&lt;/b&gt;"_q, "4"_q}})}},
        {"empty text", QString(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const MarkdownDocument document = MarkdownDocument::parse(row.markdown);
        EXPECT_EQ(document.blocks(), row.expected);
        EXPECT_FALSE(document.isTruncated());
        for (const QString& rich : richTexts(document)) {
            EXPECT_TRUE(onlySafeMarkup(rich));
        }
    }
}

TEST(MarkdownDocument, HostileInputNeverYieldsMarkupBeyondTheSafeSubset) {
    const QString inputs[] = {
        "<img src=x onerror=alert(1)>"_q,
        "<a href=\"javascript:x\">y</a> <a href='https://ok'>z</a>"_q,
        "[a](<javascript:alert(1)>) [b](java\tscript:x) [c]( javascript:x )"_q,
        "![x](http://a.example/\"onerror=\"alert(1)) ![y](https://a.example/'><img src=x>)"_q,
        "[x](https://a.example/\"><script>alert(1)</script>)"_q,
        "<!-- comment --> <?php echo 1; ?> <![CDATA[x]]> <!DOCTYPE html>"_q,
        "[r]: javascript:alert(1)\n\n[r] ![r]"_q,
        "http://a.example/<script>alert(1)</script> www.a.example/\"onmouseover=x"_q,
        "&#60;img src=x&#62; &lt;b&gt; \\<i\\>"_q,
        "| <b>x</b> | [j](javascript:x) |\n|---|---|\n| ![i](data:x) | <img src=y> |"_q,
        "- [ ] <input type=checkbox>\n- [x] [t](vbscript:x)"_q,
        "```html\n<script>alert(1)</script>\n```\n<style>*{}</style>"_q,
        "***[a](https://a.example)*** [![img](https://b.example/i.png)](https://c.example)"_q,
        "[outer www.inner.example](https://outer.example) <https://x.example/a\"b>"_q,
    };
    for (const QString& input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const MarkdownDocument document = MarkdownDocument::parse(input);
        ASSERT_FALSE(document.blocks().isEmpty());
        for (const QString& rich : richTexts(document)) {
            EXPECT_TRUE(onlySafeMarkup(rich));
            EXPECT_FALSE(rich.contains("<img"_q));
        }
        for (const MarkdownBlock& block : document.blocks()) {
            if (block.kind == Kind::CodeBlock) {
                EXPECT_TRUE(block.richText.isEmpty()) << "code is never markup";
            }
        }
    }
}

TEST(MarkdownDocument, LinksTakeTheGivenColourOnlyWhenItIsAColour) {
    const QString markdown = "[a](https://a.example)"_q;
    EXPECT_EQ(MarkdownDocument::parse(markdown, {"#0A84ff"_q}).blocks().value(0).richText,
              "<a href=\"https://a.example\" style=\"color:#0A84ff\">a</a>"_q);
    for (const QString& color : {"red"_q, "#fff"_q, "#0a84ff\" onclick=\"x"_q, "#0a84ff;x:y"_q}) {
        SCOPED_TRACE(color.toStdString());
        EXPECT_EQ(MarkdownDocument::parse(markdown, {color}).blocks().value(0).richText,
                  "<a href=\"https://a.example\">a</a>"_q);
    }
}

TEST(MarkdownDocument, BlocksBeyondTheLimitAreShownAsTheirSource) {
    MarkdownOptions options;
    options.maxBlocks = 4;
    const MarkdownDocument document =
        MarkdownDocument::parse("one\n\ntwo\n\nthree\n\n- four <b>\n\nfive\n"_q, options);
    EXPECT_TRUE(document.isTruncated());
    EXPECT_EQ(document.blocks(),
              (Blocks{paragraph("one"_q),
                      paragraph("two"_q),
                      paragraph("three"_q),
                      paragraph("- four &lt;b&gt;<br><br>five"_q)}));

    // A table counts its cells: one that does not fit is left as its source.
    options.maxBlocks = 6;
    const MarkdownDocument tables =
        MarkdownDocument::parse("a\n\n|x|y|\n|-|-|\n|1|2|\n\nb"_q, options);
    EXPECT_EQ(tables.blocks(),
              (Blocks{paragraph("a"_q), paragraph("|x|y|<br>|-|-|<br>|1|2|<br><br>b"_q)}));
}

TEST(MarkdownDocument, ScreeningLeavesOffWhatWouldNotStayLinear) {
    constexpr qsizetype kMegabyte = 1 << 20;
    const struct {
        const char* name;
        QString markdown;
        MarkdownScreening expected;
    } rows[] = {
        {"a realistic reply", realisticMarkdown(kMegabyte), {}},
        {"one big table",
         "| a | b | c |\n|---|:-:|--:|\n"_q + repeatedTo("| 1 | 2 | 3 |\n"_q, kMegabyte),
         {}},
        {"long lines of prose",
         repeatedTo("word www.example.org/x_(y) me@example.com "_q, kMegabyte),
         {}},
        {"a wide header padding many short rows",
         "|"_q + "a|"_q.repeated(1000) + "\n|"_q + "-|"_q.repeated(1000) + "\n"_q +
             repeatedTo("x\n"_q, kMegabyte),
         {false, true, true}},
        {"a row of a hundred thousand cells",
         "|a|\n|-|\n"_q + "|"_q.repeated(100000) + "\n"_q,
         {false, true, true}},
        {"delimiter rows under one growing paragraph",
         repeatedTo("a|b\n-|-|-\n"_q, kMegabyte),
         {false, true, true}},
        {"www. in a word full of underscores",
         repeatedTo("www._"_q, kMegabyte),
         {true, false, true}},
        {"a link ending in many parentheses",
         "www.example.com"_q + ")"_q.repeated(kMegabyte),
         {true, false, true}},
        {"a word full of @", repeatedTo("a.a@"_q, kMegabyte), {true, false, true}},
        {"links inside open image brackets",
         repeatedTo("![[]()"_q, kMegabyte),
         {true, true, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const MarkdownDocument document = MarkdownDocument::parse(row.markdown);
        EXPECT_EQ(document.screening(), row.expected);
        EXPECT_FALSE(document.blocks().isEmpty());
        EXPECT_LE(document.blocks().size(), MarkdownOptions().maxBlocks);
    }
}

TEST(MarkdownDocument, AMegabyteReplyKeepsAllOfItsText) {
    const QString markdown = realisticMarkdown(1 << 20) + "\n\nThe very last words."_q;
    const MarkdownDocument document = MarkdownDocument::parse(markdown);
    EXPECT_TRUE(document.isTruncated());
    ASSERT_LE(document.blocks().size(), MarkdownOptions().maxBlocks);
    EXPECT_EQ(document.blocks().first(), heading(2, "Findings"_q));
    EXPECT_TRUE(document.blocks().last().richText.endsWith("The very last words."_q));

    MarkdownOptions unlimited;
    unlimited.maxBlocks = 1 << 30;
    const MarkdownDocument whole = MarkdownDocument::parse(markdown, unlimited);
    EXPECT_FALSE(whole.isTruncated());
    EXPECT_GT(whole.blocks().size(), 20000);
    EXPECT_EQ(whole.blocks().last(), paragraph("The very last words."_q));
}

TEST(MarkdownDocument, TextTooCostlyToFormatIsShownAsItIs) {
    const QString markdown = "![[]()"_q.repeated(20000) + "\n\n<b>second</b>\nline"_q;
    const MarkdownDocument document = MarkdownDocument::parse(markdown);
    EXPECT_FALSE(document.screening().markdown);
    ASSERT_EQ(document.blocks().size(), 2);
    EXPECT_EQ(document.blocks()[0], paragraph("![[]()"_q.repeated(20000)));
    EXPECT_EQ(document.blocks()[1], paragraph("&lt;b&gt;second&lt;/b&gt;<br>line"_q));
}

TEST(MarkdownDocument, DeepNestingStaysFlat) {
    const MarkdownDocument quotes = MarkdownDocument::parse("> "_q.repeated(100000) + "deep"_q);
    ASSERT_EQ(quotes.blocks().size(), 1);
    EXPECT_EQ(quotes.blocks()[0].quoteDepth, 100000);

    const MarkdownDocument emphasis =
        MarkdownDocument::parse("*"_q.repeated(50000) + "x"_q + "*"_q.repeated(50000));
    ASSERT_EQ(emphasis.blocks().size(), 1);
    EXPECT_EQ(emphasis.blocks()[0].richText, "<b>x</b>"_q);
}
