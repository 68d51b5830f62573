pragma ComponentBehavior: Bound

import QtQuick
import Wispen.Ui

// A reply rendered from its Markdown: one item per block, stacked. Its height follows its content
// (it sits in a scrolling column) and it takes its parent's width. Text is selectable; links open
// through the model, which opens http, https and mailto links only.
Item {
    id: view

    property alias markdown: blocks.markdown
    readonly property alias model: blocks

    width: parent ? parent.width : 0
    implicitHeight: column.implicitHeight

    MarkdownModel {
        id: blocks
        linkColor: Theme.tint
    }

    Column {
        id: column
        width: view.width
        spacing: 8

        Repeater {
            model: blocks
            delegate: MarkdownBlock {
                width: column.width
                links: blocks
            }
        }
    }
}
