pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Wispen.Ui

// A table: a grid of cells with lines between them, the header row bold on a faint background,
// each column aligned as the Markdown asks. A table wider than the view scrolls sideways.
Flickable {
    id: table

    property var header: []
    property var rows: []
    property var alignments: []
    property MarkdownModel links

    readonly property color lineColor: Theme.quaternary
    // Cells in reading order, each with its text, column alignment and whether it is a header.
    readonly property var cells: {
        const all = [];
        const add = (row, isHeader) => {
            for (let column = 0; column < header.length; ++column) {
                all.push({
                    "text": row[column] ?? "",
                    "isHeader": isHeader,
                    "alignment": alignments[column] ?? Qt.AlignLeft
                });
            }
        };
        add(header, true);
        for (const row of rows)
            add(row, false);
        return all;
    }

    objectName: "markdownTable"
    implicitHeight: grid.implicitHeight
    contentWidth: grid.implicitWidth
    contentHeight: grid.implicitHeight
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    interactive: contentWidth > width
    clip: true

    GridLayout {
        id: grid

        columns: Math.max(table.header.length, 1)
        columnSpacing: 0
        rowSpacing: 0

        Repeater {
            model: table.cells

            delegate: Rectangle {
                id: cell

                required property var modelData

                objectName: "markdownTableCell"
                Layout.fillWidth: true
                Layout.fillHeight: true
                implicitWidth: Math.min(cellText.implicitWidth, 240) + 13
                implicitHeight: cellText.implicitHeight + 9
                color: modelData.isHeader
                       ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.05)
                       : "transparent"

                MarkdownText {
                    id: cellText
                    x: 7
                    y: 5
                    width: cell.width - 13
                    text: cell.modelData.text
                    font.bold: cell.modelData.isHeader
                    horizontalAlignment: cell.modelData.alignment
                    links: table.links
                }

                Rectangle {
                    anchors.right: parent.right
                    width: 1
                    height: parent.height
                    color: table.lineColor
                }

                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: table.lineColor
                }
            }
        }
    }

    // The outer lines; the cells draw the lines to their right and below.
    Rectangle {
        width: grid.width
        height: grid.height
        color: "transparent"
        border.width: 1
        border.color: table.lineColor
    }
}
