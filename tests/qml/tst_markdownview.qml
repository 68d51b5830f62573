import QtQuick
import QtTest
import Wispen.Ui

Item {
    id: root

    width: 400
    height: 800

    Component {
        id: viewComponent

        MarkdownView {}
    }

    TestCase {
        name: "MarkdownView"
        when: windowShown

        function createView(markdown) {
            const view = createTemporaryObject(viewComponent, root, { "markdown": markdown });
            verify(view !== null);
            return view;
        }

        function findAll(item, name, found) {
            found = found ?? [];
            if (item.objectName === name)
                found.push(item);
            for (let i = 0; i < item.children.length; ++i)
                findAll(item.children[i], name, found);
            return found;
        }

        function findOne(item, name) {
            const found = findAll(item, name);
            compare(found.length, 1, "one " + name);
            return found[0];
        }

        function plain(textEdit) {
            return textEdit.getText(0, textEdit.length);
        }

        // The link under the middle of the character at `position`, "" for none.
        function linkAtCharacter(textEdit, position) {
            const rect = textEdit.positionToRectangle(position);
            return textEdit.linkAt(rect.x + 2, rect.y + rect.height / 2);
        }

        function test_takesItsParentsWidthAndItsContentsHeight() {
            const view = createView("One\n\nTwo");
            compare(view.width, root.width);
            const texts = findAll(view, "markdownText");
            compare(texts.map(plain), ["One", "Two"]);
            for (const text of texts) {
                compare(text.font.pixelSize, 14);
                verify(text.readOnly);
                verify(text.selectByMouse);
                compare(text.width, view.width);
            }
            // The column lays its blocks out before the next frame.
            tryVerify(() => view.implicitHeight >= texts[0].height + texts[1].height);
            const twoBlocks = view.implicitHeight;
            view.markdown = "One\n\nTwo\n\nThree\n\nFour";
            tryVerify(() => view.implicitHeight >= 2 * twoBlocks);
            root.width = 300;
            compare(view.width, 300);
            root.width = 400;
        }

        function test_aGrowingReplyKeepsItsEarlierBlocks() {
            const view = createView("Hello");
            const first = findOne(view, "markdownText");
            view.markdown = "Hello world\n\nNext";
            const texts = findAll(view, "markdownText");
            compare(texts.map(plain), ["Hello world", "Next"]);
            verify(texts[0] === first, "the first block's item was kept");
        }

        function test_codeBlocksAreMonospaceAndScrollSideways() {
            const view = createView("```js\n" + "x".repeat(300) + "\nshort\n```");
            const code = findOne(view, "markdownCode");
            compare(code.font.family, Theme.monospaceFamily);
            compare(code.font.pixelSize, 12);
            compare(code.wrapMode, TextEdit.NoWrap);
            compare(code.lineCount, 2);
            compare(code.textFormat, TextEdit.PlainText);

            const block = findOne(view, "markdownCodeBlock");
            compare(block.radius, 6);
            fuzzyCompare(block.color.a, 0.05, 0.005);
            compare(block.width, view.width);
            compare(block.height, code.height + 16);

            const scroller = findOne(view, "markdownCodeScroller");
            compare(scroller.x, 8);
            compare(scroller.y, 8);
            compare(scroller.width, block.width - 16);
            verify(scroller.contentWidth > scroller.width);
            verify(scroller.interactive);
            scroller.contentX = 100;
            compare(scroller.contentX, 100);
        }

        function test_codeIsNeverMarkup() {
            const view = createView("```html\n<b>bold?</b>\n```");
            compare(plain(findOne(view, "markdownCode")), "<b>bold?</b>");
        }

        function test_tablesHaveTheirCellsInAGrid() {
            const view = createView("| a | b |\n|:-|-:|\n| 1 | **2** |\n| 3 |");
            findOne(view, "markdownTable");
            const cells = findAll(view, "markdownTableCell");
            compare(cells.length, 6);
            const texts = cells.map(cell => findOne(cell, "markdownText"));
            compare(texts.map(plain), ["a", "b", "1", "2", "3", ""]);
            verify(texts[0].font.bold);
            verify(!texts[2].font.bold);
            compare(texts[0].horizontalAlignment, TextEdit.AlignLeft);
            compare(texts[1].horizontalAlignment, TextEdit.AlignRight);
            // Columns share their width, rows their height (once the grid has laid them out).
            tryVerify(() => cells[2].y >= cells[0].y + cells[0].height && cells[0].height > 0);
            compare(cells[0].width, cells[2].width);
            compare(cells[1].width, cells[5].width);
            compare(cells[0].y, cells[1].y);
            compare(cells[1].x, cells[0].x + cells[0].width);
        }

        function test_onlyHttpHttpsAndMailtoLinksAreAnchors() {
            const view = createView("[bad](javascript:alert(1)) [file](file:///etc/passwd) "
                                    + "[good](https://example.com/x) <mailto:me@example.com>");
            const text = findOne(view, "markdownText");
            const shown = plain(text);
            compare(shown, "bad file good mailto:me@example.com");
            compare(linkAtCharacter(text, shown.indexOf("bad") + 1), "");
            compare(linkAtCharacter(text, shown.indexOf("file") + 1), "");
            compare(linkAtCharacter(text, shown.indexOf("good") + 1), "https://example.com/x");
            compare(linkAtCharacter(text, shown.indexOf("me@") + 1), "mailto:me@example.com");
        }

        function test_rawHtmlAndImagesAreShownAsText() {
            const view = createView("<img src=\"https://example.com/x.png\">\n\n"
                                    + "Look: ![a chart](https://example.com/y.png) "
                                    + "<b onclick=\"x()\">b</b>");
            const texts = findAll(view, "markdownText");
            compare(texts.map(plain), ["<img src=\"https://example.com/x.png\">",
                                       "Look: a chart <b onclick=\"x()\">b</b>"]);
            compare(linkAtCharacter(texts[1], 8), "https://example.com/y.png");
        }

        function test_listsAreIndentedAndMarked() {
            const view = createView("- a\n  - b\n\n1. one\n2. two\n\n- [x] done\n- [ ] open");
            const markers = findAll(view, "markdownListMarker").filter(marker => marker.visible);
            compare(markers.map(marker => marker.label), ["•", "◦", "1.", "2.", "•", "•"]);
            compare(markers.map(marker => marker.isTask), [false, false, false, false, true, true]);
            compare(markers.map(marker => marker.isChecked),
                    [false, false, false, false, true, false]);
            const texts = findAll(view, "markdownText");
            compare(texts.map(plain), ["a", "b", "one", "two", "done", "open"]);
            tryVerify(() => texts[1].mapToItem(view, 0, 0).y > texts[0].mapToItem(view, 0, 0).y);
            const a = texts[0].mapToItem(view, 0, 0);
            const b = texts[1].mapToItem(view, 0, 0);
            verify(a.x > 0);
            verify(b.x > a.x);
            for (let i = 0; i < markers.length; ++i) {
                const marker = markers[i].mapToItem(view, markers[i].width, 0);
                const text = texts[i].mapToItem(view, 0, 0);
                verify(marker.x <= text.x, "marker " + i + " left of its text");
            }
        }

        function test_blockQuotesHaveBarsAndHeadingsAreLarger() {
            const view = createView("# Title\n\n> quoted\n> > deeper\n\nbody\n\n---");
            compare(findAll(view, "markdownQuoteBar").length, 3);
            const texts = findAll(view, "markdownText");
            compare(texts.map(plain), ["Title", "quoted", "deeper", "body"]);
            verify(texts[0].font.pixelSize > 14);
            verify(texts[2].mapToItem(view, 0, 0).x > texts[1].mapToItem(view, 0, 0).x);
            findOne(view, "markdownRule");
        }
    }
}
