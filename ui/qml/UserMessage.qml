import QtQuick

// A message of the user's: the content indented 8 px with a 3 px bar in the tint along its side.
Item {
    id: root
    default property alias content: holder.data
    property real barOpacity: 0.5
    implicitHeight: holder.childrenRect.height
    implicitWidth: 8 + holder.childrenRect.width

    Rectangle {
        width: 3
        height: parent.height
        radius: 1.5
        color: Theme.tint
        opacity: root.barOpacity
    }
    Item {
        id: holder
        x: 8
        width: root.width - 8
        height: childrenRect.height
    }
}
