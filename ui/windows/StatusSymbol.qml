import QtQuick

// A small round symbol: a check on green, a warning on yellow, an empty ring, or a dot.
Item {
    id: root
    // "granted", "warning", "none", "dot"
    property string kind: "none"
    property color dotColor: Theme.secondary
    property int size: 16
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: root.kind !== "dot"
        color: root.kind === "granted" ? "#34c759" : root.kind === "warning" ? "#ffcc00" : "transparent"
        border.width: root.kind === "none" ? 1.5 : 0
        border.color: Theme.tertiary
    }
    Text {
        anchors.centerIn: parent
        visible: root.kind === "granted" || root.kind === "warning"
        text: root.kind === "granted" ? "✓" : "!"
        color: root.kind === "granted" ? "white" : "black"
        font.pixelSize: root.size * 0.7
        font.bold: true
    }
    Rectangle {
        anchors.centerIn: parent
        visible: root.kind === "dot"
        width: 8
        height: 8
        radius: 4
        color: root.dotColor
    }
}
