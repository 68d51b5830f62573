import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A labelled command on one selectable monospaced line, with a copy button that shows a green
// check while it was the last one copied.
ColumnLayout {
    id: root
    required property string label
    required property string command
    required property bool copied
    signal copyRequested()
    spacing: 4

    Label {
        text: root.label
        color: Theme.secondary
        font.pixelSize: 11
        font.weight: Font.Medium
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: line.implicitHeight + 12
        radius: 6
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 4
            TextEdit {
                id: line
                Layout.fillWidth: true
                text: root.command
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.NoWrap
                clip: true
                color: Theme.primary
                font.family: Theme.monospaceFamily
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: root.command
            }
            ToolButton {
                objectName: "copy"
                text: root.copied ? "✓ Copied" : "Copy"
                palette.buttonText: root.copied ? "#34c759" : Theme.secondary
                Accessible.name: "Copy " + root.label
                onClicked: root.copyRequested()
            }
        }
    }
}
