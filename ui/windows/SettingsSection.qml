import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A section of the settings window: an upper-case header (with an optional value at its right
// end) over its controls, and a divider above every section but the first.
ColumnLayout {
    id: root
    property string title
    property string value
    property bool first: false
    default property alias content: body.data
    Layout.fillWidth: true
    spacing: 8

    Rectangle {
        visible: !root.first
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        implicitHeight: 1
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
    }
    RowLayout {
        Layout.fillWidth: true
        Label {
            text: root.title.toUpperCase()
            color: Theme.secondary
            font.pixelSize: 11
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "sectionValue"
            visible: root.value.length > 0
            text: root.value
            color: Theme.secondary
            font.pixelSize: 11
            font.weight: Font.Medium
        }
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        spacing: 8
    }
}
