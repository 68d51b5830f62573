import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// While the message waits: the agent it goes to (a button that cycles when there are several),
// the Send button with the countdown, and the bar that runs down with it.
Column {
    id: root
    required property var overlay
    spacing: 6
    visible: overlay.phase === "editing"

    RowLayout {
        width: parent.width
        Text {
            visible: root.overlay.agentCount < 2
            text: "→ " + root.overlay.agentName
            color: Theme.secondary
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: "Agent: " + root.overlay.agentName
        }
        AbstractButton {
            objectName: "agentButton"
            visible: root.overlay.agentCount >= 2
            contentItem: Text {
                text: "⟳ " + root.overlay.agentName
                color: Theme.primary
                font.pixelSize: 12
                font.weight: Font.Medium
            }
            onClicked: root.overlay.selectNextAgent()
            Accessible.name: "Agent " + root.overlay.agentName + ", switch to the next agent"
        }
        Item { Layout.fillWidth: true }
        AbstractButton {
            objectName: "sendButton"
            contentItem: Text {
                text: root.overlay.sendLabel
                color: root.overlay.countdown >= 1 ? Theme.secondary : Theme.tertiary
                font.pixelSize: 12
            }
            onClicked: root.overlay.confirmSend()
            Accessible.name: "Send"
            Accessible.description: root.overlay.sendLabel
        }
    }
    Item {
        width: parent.width
        height: 2
        visible: root.overlay.countdown >= 1 && root.overlay.countdownTotal >= 1
        Rectangle {
            objectName: "countdownBar"
            height: 2
            radius: 1
            color: Qt.rgba(Theme.tint.r, Theme.tint.g, Theme.tint.b, 0.4)
            width: Math.max(0, (root.overlay.countdown - 1) / Math.max(1, root.overlay.countdownTotal))
                   * parent.width
            Behavior on width { NumberAnimation { duration: 1000 } }
        }
    }
}
