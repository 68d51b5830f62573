import QtQuick

// The reply's text, selectable. (Rendering of its Markdown comes with the block model.)
TextEdit {
    property string markdown
    text: markdown
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    font.pixelSize: 14
    color: Theme.primary
}
