import QtQuick
import QtQuick.Controls

// The overlay's card: a drag strip, the earlier exchanges, and the current one (transcript,
// editing controls, context, the agent's progress or reply, the Escape hint, the engine nudge).
// It reports the size it needs through sizeReported(); the window sizes itself to that, and the
// content scrolls what does not fit.
Item {
    id: root
    required property var overlay
    readonly property string phase: overlay.phase
    readonly property bool isHovering: hover.hovered
    property bool isNearBottom: true
    readonly property bool canScrollUp: scroller.contentY > 4
    readonly property bool canScrollDown: scroller.contentY + scroller.height < scroller.contentHeight - 4
    // False where no compositor blends the window with what is behind it: the margins around the
    // card are then filled instead of showing as black.
    property bool translucent: true
    // The window asks for a move when the drag strip is dragged.
    signal dragStarted()
    signal sizeReported(real width, real height)

    implicitWidth: 424
    implicitHeight: stack.height + 38
    Accessible.role: Accessible.Pane
    Accessible.name: "Wispen"
    Accessible.description: root.overlay.phase

    function scrollTo(y, duration) {
        scrollAnimation.stop()
        scrollAnimation.to = Math.max(0, Math.min(y, scroller.contentHeight - scroller.height))
        scrollAnimation.duration = duration
        scrollAnimation.start()
    }
    // Where the last scroll went; when the window grows or shrinks afterwards, the view keeps it.
    property string scrollTarget: "bottom"
    function targetY(target) {
        return target === "bottom" ? scroller.contentHeight - scroller.height
                                   : response.mapToItem(stack, 0, response.responseTop.y).y
    }
    function scrollToBottom() {
        scrollTarget = "bottom"
        scrollTo(targetY("bottom"), 300)
        secondPass.target = "bottom"
        secondPass.restart()
    }
    function scrollToResponseTop() {
        scrollTarget = "responseTop"
        scrollTo(targetY("responseTop"), 300)
        secondPass.target = "responseTop"
        secondPass.restart()
    }
    function reportSize() {
        root.sizeReported(stack.width + 24, stack.height + 38)
    }

    // A second, shorter pass once the layout has settled.
    Timer {
        id: secondPass
        property string target
        interval: 100
        onTriggered: root.scrollTo(root.targetY(target), 200)
    }
    Timer { interval: 100; running: true; onTriggered: root.scrollToBottom() }
    NumberAnimation {
        id: scrollAnimation
        target: scroller
        property: "contentY"
        easing.type: Easing.OutQuad
    }

    onPhaseChanged: {
        if (phase === "editing") {
            transcript.editor.forceActiveFocus()
            scrollToBottom()
        } else if (phase !== "idle" && phase !== "done") {
            scrollToBottom()
        }
    }
    Connections {
        target: root.overlay
        function onResponseChanged() {
            const kind = root.overlay.responseKind
            if (kind === "received")
                root.overlay.responseText.length < 301 ? root.scrollToBottom() : root.scrollToResponseTop()
            else if (kind === "error")
                root.scrollToBottom()
            else if (root.isNearBottom)
                root.scrollToBottom()
        }
        function onIsLoadingHistoryChanged() {
            if (!root.overlay.isLoadingHistory)
                root.scrollToBottom()
        }
        function onStreamingReplyChanged() {
            if (root.isNearBottom)
                root.scrollToBottom()
        }
    }
    Connections {
        target: root.overlay.steps
        function onTotalChanged() {
            if (root.isNearBottom)
                root.scrollToBottom()
        }
    }

    HoverHandler { id: hover }

    Rectangle {
        anchors.fill: parent
        visible: !root.translucent
        color: Theme.windowBackground
    }

    // Card: 12 px of transparent margin around it, which still counts for the pointer.
    Item {
        id: card
        anchors.fill: parent
        anchors.margins: 12

        // Shadow (black 15 %, 4 px down) under the card.
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: 16
            color: Qt.rgba(0, 0, 0, 0.15)
        }
        Rectangle {
            id: background
            anchors.fill: parent
            radius: 16
            color: Qt.rgba(Theme.windowBackground.r, Theme.windowBackground.g,
                           Theme.windowBackground.b, 0.92)
            border.width: 1
            border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
        }

        Column {
            anchors.fill: parent
            // Drag strip.
            Item {
                width: parent.width
                height: 14
                Rectangle {
                    anchors.centerIn: parent
                    width: 24
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.15)
                }
                DragHandler {
                    target: null
                    onActiveChanged: if (active) root.dragStarted()
                }
                Accessible.role: Accessible.Grip
                Accessible.name: "Move"
            }
            Flickable {
                id: scroller
                width: parent.width
                height: parent.height - 14
                contentWidth: width
                contentHeight: stack.height
                clip: true
                boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds
                                                       : Flickable.StopAtBounds
                onContentYChanged: root.isNearBottom = contentY + height >= contentHeight - 80
                onContentHeightChanged: root.isNearBottom = contentY + height >= contentHeight - 80
                // The window follows the content's size a moment later: keep the last target.
                onHeightChanged: {
                    if (scrollAnimation.running)
                        return
                    const wanted = root.scrollTarget.length > 0 ? root.targetY(root.scrollTarget)
                                                                : contentY
                    contentY = Math.max(0, Math.min(wanted, contentHeight - height))
                }
                onMovementStarted: root.scrollTarget = ""

                Column {
                    id: stack
                    width: 400
                    topPadding: 4
                    bottomPadding: 18
                    leftPadding: 18
                    rightPadding: 18
                    onHeightChanged: root.reportSize()
                    Component.onCompleted: root.reportSize()

                    HistoryArea {
                        overlay: root.overlay
                        width: 364
                    }
                    Column {
                        id: current
                        width: 364
                        spacing: 12

                        TranscriptArea {
                            id: transcript
                            overlay: root.overlay
                            width: parent.width
                            onSubmitted: root.overlay.confirmSend()
                        }
                        EditingControls {
                            overlay: root.overlay
                            width: parent.width
                        }
                        ContextArea {
                            overlay: root.overlay
                            width: parent.width
                        }
                        ResponseArea {
                            id: response
                            overlay: root.overlay
                            width: parent.width
                        }
                        Text {
                            objectName: "escapeHint"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            visible: ["recording", "finalizing", "editing", "sending",
                                      "waitingResponse"].indexOf(root.phase) >= 0
                            text: "esc to cancel"
                            color: Theme.tertiary
                            font.pixelSize: 11
                        }
                        EngineNudge {
                            overlay: root.overlay
                            width: parent.width
                        }
                    }
                }
            }
        }

        // Fades at the edges while there is more to scroll.
        Rectangle {
            y: 14
            width: parent.width
            height: 20
            visible: root.canScrollUp
            gradient: Gradient {
                GradientStop { position: 0; color: background.color }
                GradientStop { position: 1; color: "transparent" }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 4
            width: parent.width
            height: 20
            visible: root.canScrollDown
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: background.color }
            }
        }

        GlowBorder {
            anchors.fill: parent
            phase: root.phase
        }
    }

    // A swipe to the right of more than 60 px dismisses; shorter drags are no gesture.
    DragHandler {
        id: swipe
        target: null
        xAxis.enabled: true
        yAxis.enabled: false
        dragThreshold: 30
        onActiveChanged: if (!active && translation.x > 60) root.overlay.dismiss()
    }
    TapHandler { onTapped: root.overlay.interaction() }

    // The close button, while the pointer is over the card.
    AbstractButton {
        objectName: "closeButton"
        x: 2
        y: 2
        width: 22
        height: 22
        opacity: root.isHovering ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
        onClicked: root.overlay.dismiss()
        Accessible.name: "Close"
        contentItem: Text {
            text: "✕"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: "white"
            font.pixelSize: 11
            font.bold: true
        }
        background: Rectangle { radius: 11; color: Theme.secondary }
    }

    // Escape cancels, Return sends, wherever the focus is in the card.
    Keys.onEscapePressed: root.overlay.cancel()
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Escape && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            root.overlay.interaction()
    }
}
