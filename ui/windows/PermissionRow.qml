import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// One permission of the welcome flow: what it is for, its action, its state.
RowLayout {
    id: root
    required property var row
    signal actionRequested(string id)
    spacing: 10

    readonly property bool granted: row.status === "granted"
    readonly property string symbol: ({
        microphone: "◉", accessibility: "⌨", screenCapture: "▣"
    })[row.id] || ""

    Label {
        Layout.preferredWidth: 28
        Layout.preferredHeight: 28
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: root.symbol
        color: Theme.primary
        font.pixelSize: 18
    }
    Column {
        id: texts
        Layout.fillWidth: true
        spacing: 2
        RowLayout {
            spacing: 6
            Label {
                text: root.row.title
                color: Theme.primary
                font.pixelSize: 13
                font.weight: Font.Medium
            }
            Rectangle {
                visible: root.row.optional
                implicitWidth: optionalText.implicitWidth + 8
                implicitHeight: optionalText.implicitHeight + 2
                radius: 4
                color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
                Label {
                    id: optionalText
                    anchors.centerIn: parent
                    text: "Optional"
                    color: Theme.secondary
                    font.pixelSize: 10
                    font.weight: Font.Medium
                }
            }
        }
        Label {
            width: texts.width
            text: root.row.description
            color: Theme.secondary
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
    Button {
        objectName: "permissionAction_" + root.row.id
        visible: !root.granted
        text: root.row.actionLabel
        onClicked: root.actionRequested(root.row.id)
    }
    Label {
        visible: root.granted
        text: "Granted"
        color: Theme.secondary
        font.pixelSize: 12
    }
    StatusSymbol {
        kind: root.granted ? "granted"
              : (root.row.status === "denied" && !root.row.optional) ? "warning" : "none"
    }
}
