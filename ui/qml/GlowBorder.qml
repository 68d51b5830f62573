import QtQuick
import QtQuick.Shapes

// The card's turning border: a 2.5 px ring inside the rounded card, painted with a conical
// gradient of the phase's colours that turns once every three seconds. A fainter, wider ring
// under it stands in for a 2 px blur (Qt Quick 6.4 has no blur of its own).
Shape {
    id: root
    property string phase: "idle"
    property real radius: 16
    property real lineWidth: 2.5
    property real angle: 0
    readonly property var palette: ({
        "recording": [0.6, [[0, 0.7, 0.95], [0.05, 0.8, 1], [0.1, 0.7, 0.95], [0.05, 0.8, 1], [0, 0.7, 0.95]]],
        "finalizing": [0.5, [[0.07, 0.6, 0.95], [0.12, 0.7, 1], [0.07, 0.6, 0.95]]],
        "editing": [0.4, [[0.6, 0.4, 0.9], [0.65, 0.5, 0.95], [0.6, 0.4, 0.9]]],
        "sending": [0.6, [[0.55, 0.6, 0.9], [0.6, 0.7, 0.95], [0.7, 0.6, 0.9], [0.8, 0.5, 0.9], [0.55, 0.6, 0.9]]],
        "waitingResponse": [0.6, [[0.55, 0.6, 0.9], [0.6, 0.7, 0.95], [0.7, 0.6, 0.9], [0.8, 0.5, 0.9], [0.55, 0.6, 0.9]]]
    })
    readonly property var entry: palette[phase] || [0, []]
    readonly property var hsb: entry[1]
    readonly property bool active: hsb.length > 0 && visible

    opacity: entry[0]
    Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.InOutQuad } }
    containsMode: Shape.BoundingRectContains

    function colorAt(i, alpha) {
        const c = hsb[Math.round(i / 4 * (hsb.length - 1))]
        return c ? Qt.hsva(c[0], c[1], c[2], alpha) : "transparent"
    }
    // A rounded rectangle as an SVG path, inset by `d`.
    function rounded(d) {
        const w = width - 2 * d, h = height - 2 * d, r = Math.max(0, radius - d)
        return "M " + (d + r) + " " + d + " L " + (d + w - r) + " " + d
            + " A " + r + " " + r + " 0 0 1 " + (d + w) + " " + (d + r)
            + " L " + (d + w) + " " + (d + h - r)
            + " A " + r + " " + r + " 0 0 1 " + (d + w - r) + " " + (d + h)
            + " L " + (d + r) + " " + (d + h)
            + " A " + r + " " + r + " 0 0 1 " + d + " " + (d + h - r)
            + " L " + d + " " + (d + r)
            + " A " + r + " " + r + " 0 0 1 " + (d + r) + " " + d + " Z"
    }

    component Ring: ShapePath {
        property real inner: root.lineWidth
        property real alpha: 1
        strokeWidth: -1
        fillRule: ShapePath.OddEvenFill
        fillGradient: ConicalGradient {
            centerX: root.width / 2
            centerY: root.height / 2
            angle: root.angle
            GradientStop { position: 0.0; color: root.colorAt(0, alpha) }
            GradientStop { position: 0.25; color: root.colorAt(1, alpha) }
            GradientStop { position: 0.5; color: root.colorAt(2, alpha) }
            GradientStop { position: 0.75; color: root.colorAt(3, alpha) }
            GradientStop { position: 1.0; color: root.colorAt(4, alpha) }
        }
        PathSvg { path: root.rounded(0) + " " + root.rounded(inner) }
    }

    Ring { inner: root.lineWidth + 2; alpha: 0.35 }
    Ring { inner: root.lineWidth }

    NumberAnimation on angle {
        from: 0
        to: 360
        duration: 3000
        loops: Animation.Infinite
        running: root.active
    }
}
