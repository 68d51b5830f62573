import QtQuick
import QtQuick.Layouts

// The agent's side of the exchange: its progress while it works (with the reply as it is being
// written, when the gateway streams it), then the reply as Markdown or the error, and how long it
// took.
Column {
    id: root
    required property var overlay
    readonly property string kind: overlay.responseKind
    property alias responseTop: divider
    spacing: 0
    visible: kind !== "idle"

    ProgressArea {
        overlay: root.overlay
        width: parent.width
        visible: root.kind === "waiting"
    }
    MarkdownView {
        objectName: "streamingReply"
        width: parent.width
        visible: root.kind === "waiting" && root.overlay.streamingReply.length > 0
        markdown: visible ? root.overlay.streamingReply : ""
        opacity: 0.8
    }
    Rectangle {
        id: divider
        width: parent.width
        height: visible ? 1 : 0
        color: Theme.quaternary
        visible: root.kind === "received" || root.kind === "error"
    }
    Item { width: 1; height: divider.visible ? 4 : 0 }
    MarkdownView {
        objectName: "reply"
        width: parent.width
        visible: root.kind === "received"
        markdown: visible ? root.overlay.responseText : ""
        Accessible.name: "Reply"
    }
    Text {
        objectName: "error"
        width: parent.width
        visible: root.kind === "error"
        text: "⚠ " + root.overlay.responseText
        color: Theme.red
        font.pixelSize: 12
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.overlay.responseText
    }
    Text {
        objectName: "resend"
        visible: root.kind === "error" && root.overlay.canResend
        text: "↻ Resend"
        color: Theme.blue
        font.pixelSize: 12
        font.weight: Font.Medium
        Accessible.role: Accessible.Button
        Accessible.name: "Resend"
        Accessible.onPressAction: root.overlay.resend()
        TapHandler { onTapped: root.overlay.resend() }
    }
    Item { width: 1; height: divider.visible ? 4 : 0 }
    Text {
        objectName: "completed"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        visible: (root.kind === "received" || root.kind === "error") && root.overlay.hasSendStart
        text: root.overlay.completedText
        color: Theme.tertiary
        font.pixelSize: 11
    }
}
