import QtQuick
import QtQuick.Layouts

// One capsule per step of the welcome flow; those reached are tinted.
RowLayout {
    id: root
    required property int step
    // Raw values of the steps that have a capsule (the last step has none).
    readonly property var steps: [0, 1, 2, 3, 4, 5]
    spacing: 4

    Repeater {
        model: root.steps
        Rectangle {
            required property int modelData
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            radius: 2
            color: modelData <= root.step
                   ? Qt.rgba(Theme.tint.r, Theme.tint.g, Theme.tint.b, 0.45)
                   : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
        }
    }
}
