import QtQuick
import QtQuick.Controls

// The current transcript beside its status icon: live while recording, "Transcribing..." while
// the last words are finished, an editor while the message waits, the sent text afterwards.
Item {
    id: root
    required property var overlay
    readonly property string phase: overlay.phase
    property alias editor: editor
    signal submitted()
    implicitHeight: Math.max(message.implicitHeight, 28)
    visible: phase !== "idle"

    UserMessage {
        id: message
        anchors.left: parent.left
        anchors.right: icon.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter

        Column {
            width: parent.width
            spacing: 2

            Text {
                width: parent.width
                visible: root.phase === "recording" && text.length > 0
                text: root.overlay.committedText
                color: Theme.primary
                font.pixelSize: 14
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            Text {
                width: parent.width
                visible: root.phase === "recording" && text.length > 0
                text: root.overlay.volatileText
                color: Theme.secondary
                font.pixelSize: 14
                font.italic: true
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "listening"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                visible: root.phase === "recording" && root.overlay.committedText.length === 0
                         && root.overlay.volatileText.length === 0
                text: "Listening..."
                color: Theme.tertiary
                font.pixelSize: 14
            }
            Text {
                width: parent.width
                visible: root.phase === "finalizing"
                text: root.overlay.committedText.length > 0 ? root.overlay.committedText
                                                             : "Transcribing..."
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: Theme.secondary
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            TextArea {
                id: editor
                objectName: "transcriptEditor"
                width: parent.width
                visible: root.phase === "editing"
                text: root.overlay.editedTranscript
                onTextChanged: if (visible && text !== root.overlay.editedTranscript)
                                   root.overlay.editedTranscript = text
                font.pixelSize: 14
                color: Theme.primary
                wrapMode: TextEdit.Wrap
                padding: 0
                background: null
                Accessible.name: "Transcript"
                // Return sends (Shift+Return too); it never becomes a newline. Escape cancels.
                Keys.onReturnPressed: (event) => { event.accepted = true; root.submitted() }
                Keys.onEnterPressed: (event) => { event.accepted = true; root.submitted() }
            }
            Text {
                width: parent.width
                visible: (root.phase === "sending" || root.phase === "waitingResponse"
                          || root.phase === "done") && text.length > 0
                text: root.overlay.sentTranscript
                color: Theme.primary
                font.pixelSize: 14
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: "You said: " + text
            }
        }
    }
    Item {
        id: icon
        width: 28
        height: 28
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        BusyIndicator {
            anchors.fill: parent
            running: root.phase === "finalizing"
            visible: running
            Accessible.name: "Transcribing"
        }
    }
}
