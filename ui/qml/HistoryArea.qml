import QtQuick
import QtQuick.Controls

// The earlier exchanges of the conversation, dimmed, each closed by a line with its age.
Column {
    id: root
    required property var overlay
    spacing: 0

    Row {
        visible: root.overlay.isLoadingHistory && root.overlay.history.count === 0
        spacing: 8
        anchors.horizontalCenter: parent.horizontalCenter
        topPadding: 12
        bottomPadding: 12
        BusyIndicator { width: 16; height: 16; running: parent.visible }
        Text { text: "Loading conversation..."; font.pixelSize: 13; color: Theme.tertiary }
    }
    Repeater {
        model: root.overlay.history
        Column {
            id: turn
            required property string userText
            required property string responseText
            required property string screenshot
            required property string relativeTime
            width: root.width
            spacing: 12
            opacity: 0.6
            bottomPadding: 4

            UserMessage {
                width: parent.width - 38
                Text {
                    width: parent.width
                    text: turn.userText
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: Theme.primary
                    wrapMode: Text.Wrap
                }
            }
            Image {
                source: turn.screenshot
                visible: source.toString().length > 0 && status === Image.Ready
                height: visible ? Math.min(160, implicitHeight) : 0
                width: Math.min(parent.width, implicitWidth * height / Math.max(1, implicitHeight))
                fillMode: Image.PreserveAspectFit
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.quaternary
                visible: turn.responseText.length > 0
            }
            MarkdownView {
                width: parent.width
                visible: turn.responseText.length > 0
                markdown: turn.responseText
            }
            Row {
                width: parent.width
                spacing: 6
                Rectangle { width: (parent.width - age.width) / 2 - 6; height: 1; color: Theme.quaternary; anchors.verticalCenter: parent.verticalCenter }
                Text { id: age; text: turn.relativeTime; font.pixelSize: 10; color: Theme.quaternary }
                Rectangle { width: (parent.width - age.width) / 2 - 6; height: 1; color: Theme.quaternary; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
