import QtQuick
import Wispen.Ui

// A code block: monospace at 12 px on a faint rounded background, 8 px of padding; long lines
// scroll sideways instead of wrapping.
Rectangle {
    id: block

    property string code

    objectName: "markdownCodeBlock"
    implicitHeight: codeText.implicitHeight + 16
    radius: 6
    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.05)

    Flickable {
        id: scroller

        objectName: "markdownCodeScroller"
        anchors.fill: parent
        anchors.margins: 8
        contentWidth: codeText.implicitWidth
        contentHeight: codeText.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        clip: true

        TextEdit {
            id: codeText

            objectName: "markdownCode"
            text: block.code
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.NoWrap
            readOnly: true
            selectByMouse: true
            color: Theme.primary
            selectionColor: Theme.tint
            font.family: Theme.monospaceFamily
            font.pixelSize: 12
        }
    }
}
