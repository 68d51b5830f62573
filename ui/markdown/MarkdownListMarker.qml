import QtQuick
import Wispen.Ui

// The marker of a list item: a bullet that changes with the depth, the item's number, or a
// task's check box. It sits on the first line of a 14 px text.
Item {
    id: marker

    property int kind: MarkdownModel.Bullet
    property int number: 0
    property int task: MarkdownModel.NoTask
    property int depth: 1

    objectName: "markdownListMarker"
    readonly property bool isTask: task !== MarkdownModel.NoTask
    readonly property bool isChecked: task === MarkdownModel.Checked
    readonly property string label: kind === MarkdownModel.Ordered
                                    ? number + "."
                                    : ["•", "◦", "▪"][(Math.max(depth, 1) - 1) % 3]

    implicitWidth: isTask ? box.width : glyph.implicitWidth
    implicitHeight: metrics.height

    FontMetrics {
        id: metrics
        font.pixelSize: 14
    }

    Text {
        id: glyph
        visible: !marker.isTask
        text: marker.label
        color: Theme.secondary
        font.pixelSize: 14
        anchors.right: parent.right
    }

    Rectangle {
        id: box

        objectName: "markdownTaskBox"
        visible: marker.isTask
        width: 12
        height: 12
        radius: 3
        anchors.verticalCenter: parent.verticalCenter
        color: marker.isChecked ? Theme.tint : "transparent"
        border.width: marker.isChecked ? 0 : 1
        border.color: Theme.secondary

        Text {
            anchors.centerIn: parent
            visible: marker.isChecked
            text: "✓"
            color: "white"
            font.pixelSize: 10
            font.bold: true
        }
    }
}
