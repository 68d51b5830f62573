pragma Singleton
import QtQuick

// The colours and type sizes every view draws with. Text styles follow the desktop's palette so
// that a dark theme gives light text; the tint is the palette's highlight.
QtObject {
    readonly property SystemPalette systemPalette: SystemPalette {
        colorGroup: SystemPalette.Active
    }

    readonly property color windowBackground: systemPalette.window
    readonly property color primary: systemPalette.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.72)
    readonly property color tertiary: Qt.rgba(primary.r, primary.g, primary.b, 0.5)
    readonly property color quaternary: Qt.rgba(primary.r, primary.g, primary.b, 0.28)
    readonly property color tint: systemPalette.highlight

    readonly property color orange: "#ff9500"
    readonly property color red: "#ff3b30"
    readonly property color blue: "#0a84ff"

    readonly property string monospaceFamily: "monospace"
}
