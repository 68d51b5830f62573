import QtQuick
import Wispen.Ui

// Rich text of one block or table cell: read-only, selectable with the mouse, wrapping; links
// go to `links.openLink`.
TextEdit {
    id: text

    property MarkdownModel links

    objectName: "markdownText"
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.RichText
    wrapMode: TextEdit.Wrap
    color: Theme.primary
    selectionColor: Theme.tint
    font.pixelSize: 14

    onLinkActivated: link => {
        if (links)
            links.openLink(link)
    }

    // Qt 6.4's QML tooling does not know Qt's cursor shapes.
    // qmllint disable type property
    HoverHandler {
        cursorShape: text.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
    }
    // qmllint enable type property
}
