import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// While the agent works: "Working..." until its first tool call, then the last three steps (a
// spinner on the newest), and the time since the message went.
RowLayout {
    id: root
    required property var overlay
    spacing: 6

    ShimmerText {
        visible: root.overlay.steps.count === 0
        text: "Working..."
        Layout.alignment: Qt.AlignTop
    }
    Column {
        visible: root.overlay.steps.count > 0
        spacing: 3
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Repeater {
            model: root.overlay.steps
            Row {
                id: step
                required property string verb
                required property string detail
                required property bool isError
                required property bool isLast
                spacing: 6
                width: parent ? parent.width : 0
                Item {
                    width: 12
                    height: 14
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        running: step.isLast
                        visible: step.isLast
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: !step.isLast
                        text: "✓"
                        font.pixelSize: 8
                        font.bold: true
                        color: Theme.tertiary
                    }
                }
                Text {
                    width: parent.width - 18
                    textFormat: Text.StyledText
                    text: (step.isError ? "⚠ " : "") + escaped(step.verb)
                          + (step.detail.length > 0
                             ? " <font face=\"" + Theme.monospaceFamily + "\" size=\"2\">"
                               + escaped(step.detail) + "</font>" : "")
                    color: step.isLast ? Theme.secondary : Theme.tertiary
                    font.pixelSize: 11
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: (step.isError ? "Failed: " : "") + step.verb + " " + step.detail
                    function escaped(s) {
                        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                    }
                }
            }
        }
    }
    Item { Layout.fillWidth: root.overlay.steps.count === 0 }
    Text {
        visible: root.overlay.hasSendStart
        text: root.overlay.elapsedText
        font.pixelSize: 11
        font.family: Theme.monospaceFamily
        color: Theme.tertiary
        Layout.alignment: Qt.AlignTop
        Accessible.name: "Working for " + text
    }
}
