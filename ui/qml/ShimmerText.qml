import QtQuick

// A label whose colours slide through the letters once every three seconds. Each glyph takes the
// colour of a 150 px gradient strip at its position, shifted as time goes on.
Item {
    id: root
    property string text
    property real cycleDuration: 3000
    property real phase: 0
    property bool running: visible
    readonly property var colors: [
        Qt.hsva(0, 0.4, 0.85, 1), Qt.hsva(0.08, 0.4, 0.9, 1), Qt.hsva(0.15, 0.35, 0.9, 1),
        Qt.hsva(0.35, 0.35, 0.8, 1), Qt.hsva(0.5, 0.35, 0.85, 1), Qt.hsva(0.6, 0.4, 0.85, 1),
        Qt.hsva(0.75, 0.35, 0.85, 1), Qt.hsva(0, 0.4, 0.85, 1)
    ]
    implicitWidth: sizer.implicitWidth
    implicitHeight: sizer.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    function colorAt(x) {
        const strip = 150
        let t = ((x + strip * root.phase) % strip) / strip
        const n = colors.length - 1
        const i = Math.min(n - 1, Math.floor(t * n))
        const f = t * n - i
        const a = colors[i], b = colors[i + 1]
        return Qt.rgba(a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, 1)
    }

    Text {
        id: sizer
        text: root.text
        font.pixelSize: 13
        font.weight: Font.Medium
        visible: false
    }
    Row {
        Repeater {
            model: root.text.length
            Text {
                required property int index
                text: root.text.charAt(index)
                font: sizer.font
                color: root.colorAt(x)
            }
        }
    }
    NumberAnimation on phase {
        from: 0
        to: 1
        duration: root.cycleDuration
        loops: Animation.Infinite
        running: root.running
    }
}
