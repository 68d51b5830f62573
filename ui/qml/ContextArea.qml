import QtQuick

// What goes with the message: a warning, the page's URL, the screenshot.
Column {
    id: root
    required property var overlay
    spacing: 6
    visible: warning.visible || url.visible || shot.visible

    Text {
        id: warning
        width: parent.width
        visible: text.length > 0
        text: root.overlay.warning.length > 0 ? "⚠ " + root.overlay.warning : ""
        color: Theme.orange
        font.pixelSize: 12
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.overlay.warning
    }
    Text {
        id: url
        width: parent.width
        visible: root.overlay.browserURL.length > 0
        text: "🔗 " + root.overlay.browserURL
        color: Theme.secondary
        font.pixelSize: 12
        elide: Text.ElideMiddle
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: "Page: " + root.overlay.browserURL
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }
    Image {
        id: shot
        objectName: "screenshot"
        source: root.overlay.screenshot
        visible: source.toString().length > 0 && status === Image.Ready
        width: Math.min(parent.width, implicitWidth * Math.min(1, 160 / Math.max(1, implicitHeight)))
        height: visible ? Math.min(160, implicitHeight) : 0
        fillMode: Image.PreserveAspectFit
        asynchronous: false
        Accessible.role: Accessible.Graphic
        Accessible.name: "Screenshot sent with the message"
    }
}
