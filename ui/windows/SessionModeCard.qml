import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A selectable card of the session-mode step.
Rectangle {
    id: root
    required property string title
    required property string symbol
    required property var lines
    required property bool selected
    signal chosen()

    implicitHeight: content.height + 24
    radius: 10
    color: selected ? Qt.rgba(Theme.tint.r, Theme.tint.g, Theme.tint.b, 0.10)
                    : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.04)
    border.width: selected ? 1.5 : 1
    border.color: selected ? Theme.tint : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
    Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }

    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.checked: selected
    Accessible.onPressAction: root.chosen()
    TapHandler { onTapped: root.chosen() }

    // A positioner with a set width, so wrapped lines give the card its height.
    Column {
        id: content
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 6
        Item {
            width: parent.width
            height: 22
            Label { text: root.symbol; color: Theme.primary; font.pixelSize: 18 }
            StatusSymbol {
                anchors.right: parent.right
                kind: root.selected ? "granted" : "none"
            }
        }
        Label {
            text: root.title
            color: Theme.primary
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Repeater {
            model: root.lines
            Label {
                required property string modelData
                width: content.width
                text: "• " + modelData
                color: Theme.secondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
        }
    }
}
