import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A row of exclusive buttons over a list of {label, value}; `value` is the chosen one.
RowLayout {
    id: root
    required property var options
    property var value
    signal picked(var value)
    spacing: 0

    Repeater {
        model: root.options
        Button {
            required property var modelData
            objectName: "segment_" + modelData.value
            Layout.fillWidth: true
            checkable: true
            checked: root.value === modelData.value
            text: modelData.label
            onClicked: {
                checked = Qt.binding(() => root.value === modelData.value)
                root.picked(modelData.value)
            }
        }
    }
}
