import QtQuick
import QtQuick.Layouts

// After a dictation: the offer to switch to the local model once it is ready.
RowLayout {
    id: root
    required property var overlay
    spacing: 8
    visible: overlay.showEngineNudge && overlay.phase === "done"

    Text { text: "✦"; color: Theme.blue; font.pixelSize: 11 }
    Text { text: "Enhanced transcription ready"; color: Theme.secondary; font.pixelSize: 12 }
    Item { Layout.fillWidth: true }
    Text {
        objectName: "switchToParakeet"
        text: "Switch to Parakeet"
        color: Theme.blue
        font.pixelSize: 12
        font.weight: Font.Medium
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: root.overlay.switchToParakeet()
        TapHandler { onTapped: root.overlay.switchToParakeet() }
    }
    Text {
        text: "✕"
        color: Theme.tertiary
        font.pixelSize: 10
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss"
        Accessible.onPressAction: root.overlay.dismissEngineNudge()
        TapHandler { onTapped: root.overlay.dismissEngineNudge() }
    }
}
