import QtQuick
import Wispen.Ui

// One block of a reply (a row of MarkdownModel): block quote bars and list indentation on the
// left, the list item's marker, and the block itself.
Item {
    id: block

    required property int kind
    required property string richText
    required property string code
    required property string language
    required property int headingLevel
    required property int quoteDepth
    required property int listDepth
    required property int marker
    required property int number
    required property int task
    required property var tableHeader
    required property var tableRows
    required property var tableAlignments
    property MarkdownModel links

    // Deep nesting is drawn only so far, so that the text keeps its room.
    readonly property int shownQuotes: Math.min(quoteDepth, 5)
    readonly property int shownLists: Math.min(listDepth, 6)
    readonly property real contentX: shownQuotes * 14 + shownLists * 20

    implicitHeight: content.height

    // The components below read this block's fields by its id. They cannot be bound components
    // (ComponentBehavior: Bound), which Qt 6.4's Loader refuses to create, so the linter cannot
    // follow the id into them.
    // qmllint disable unqualified
    Repeater {
        model: block.shownQuotes

        delegate: Rectangle {
            required property int index

            objectName: "markdownQuoteBar"
            x: index * 14
            width: 3
            height: block.height
            radius: 1.5
            color: Theme.quaternary
        }
    }

    MarkdownListMarker {
        visible: block.kind === MarkdownModel.ListItem
        x: block.contentX - 6 - width
        kind: block.marker
        number: block.number
        task: block.task
        depth: block.listDepth
    }

    Loader {
        id: content

        x: block.contentX
        width: block.width - block.contentX
        sourceComponent: {
            switch (block.kind) {
            case MarkdownModel.CodeBlock:
                return codeBlock;
            case MarkdownModel.Table:
                return table;
            case MarkdownModel.ThematicBreak:
                return rule;
            default:
                return text;
            }
        }
    }

    Component {
        id: text

        MarkdownText {
            text: block.richText
            links: block.links
            color: block.quoteDepth > 0 ? Theme.secondary : Theme.primary
            font.pixelSize: block.kind !== MarkdownModel.Heading ? 14
                            : [22, 19, 16][block.headingLevel - 1] ?? 14
            font.weight: block.kind === MarkdownModel.Heading ? Font.DemiBold : Font.Normal
        }
    }

    Component {
        id: codeBlock

        MarkdownCodeBlock {
            code: block.code
        }
    }

    Component {
        id: table

        MarkdownTable {
            header: block.tableHeader
            rows: block.tableRows
            alignments: block.tableAlignments
            links: block.links
        }
    }

    Component {
        id: rule

        Item {
            objectName: "markdownRule"
            implicitHeight: 9

            Rectangle {
                y: 4
                width: parent.width
                height: 1
                color: Theme.quaternary
            }
        }
    }
    // qmllint enable unqualified
}
