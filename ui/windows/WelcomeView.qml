import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Wispen.Ui

// The first-run guide, one step at a time, with the progress capsules below every step but the
// last.
Rectangle {
    id: root
    required property WelcomeModel welcome
    readonly property int step: welcome.step
    color: Theme.windowBackground
    implicitWidth: 480
    implicitHeight: content.height + 100

    component Title: Label {
        Layout.alignment: Qt.AlignHCenter
        color: Theme.primary
        font.pixelSize: 20
        font.weight: Font.DemiBold
    }
    component Subtitle: Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 416
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.MarkdownText
        color: Theme.secondary
        font.pixelSize: 13
    }
    component Waiting: RowLayout {
        property alias text: label.text
        Layout.alignment: Qt.AlignHCenter
        BusyIndicator { implicitWidth: 18; implicitHeight: 18; running: parent.visible }
        Label { id: label; color: Theme.secondary; font.pixelSize: 12 }
    }
    component Instruction: RowLayout {
        property alias symbol: symbolText.text
        property alias text: line.text
        spacing: 12
        Label {
            id: symbolText
            Layout.preferredWidth: 28
            horizontalAlignment: Text.AlignHCenter
            color: Theme.tint
            font.pixelSize: 18
        }
        Label {
            id: line
            Layout.fillWidth: true
            textFormat: Text.MarkdownText
            color: Theme.primary
            font.pixelSize: 13
        }
    }

    Component.onCompleted: welcome.shown()

    // A positioner: each step takes its own height, the rest of the window stays below it.
    Column {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 32
        spacing: 20

        // What the gesture does.
        ColumnLayout {
            visible: root.step === WelcomeModel.HowItWorks
            width: parent.width
            spacing: 14
            AppIcon { Layout.alignment: Qt.AlignHCenter; size: 64 }
            Title { text: "Give Your OpenClaw Agents Ears" }
            Subtitle { text: "Voice-powered AI in five steps" }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                spacing: 10
                Instruction { symbol: "☟"; text: "**Hold** your hotkey to record" }
                Instruction { symbol: "◉"; text: "**Release** to transcribe and send" }
                Instruction { symbol: "▣"; text: "**Shift + hold** to include a screenshot" }
                Instruction { symbol: "✉"; text: "**See** the agent's response in the overlay" }
                Instruction { symbol: "⟲"; text: "**Repeat** for a back and forth conversation" }
            }
            Button {
                objectName: "getStarted"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: "Get Started"
                onClicked: root.welcome.getStarted()
            }
        }

        // The gateway (its state starts anew each time the step shows).
        Loader {
            width: parent.width
            active: root.step === WelcomeModel.Gateway
            visible: active
            sourceComponent: GatewaySetupView {
                setup: root.welcome.gatewaySetup
                onContinued: root.welcome.gatewayContinue()
            }
        }

        // Permissions.
        ColumnLayout {
            visible: root.step === WelcomeModel.Permissions
            width: parent.width
            spacing: 14
            Title { text: "Permissions" }
            Subtitle { text: "Grant these permissions to get started" }
            Repeater {
                model: root.welcome.permissions
                PermissionRow {
                    required property var modelData
                    Layout.fillWidth: true
                    row: modelData
                    onActionRequested: (id) => root.welcome.performAction(id)
                }
            }
            ColumnLayout {
                visible: !root.welcome.keyboardGranted
                Layout.fillWidth: true
                spacing: 6
                Label {
                    objectName: "keyboardHelp"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.MarkdownText
                    text: root.welcome.keyboardHelp
                    color: Theme.secondary
                    font.pixelSize: 11
                }
                CheckBox {
                    objectName: "usesKeyBindings"
                    text: "I'll bind wispen ptt to a key myself"
                    checked: root.welcome.usesKeyBindings
                    onToggled: root.welcome.usesKeyBindings = checked
                }
            }
            Button {
                objectName: "permissionsContinue"
                Layout.fillWidth: true
                highlighted: true
                text: "Continue"
                enabled: root.welcome.requiredGranted
                onClicked: root.welcome.permissionsContinue()
            }
        }

        // Where voice messages go.
        ColumnLayout {
            visible: root.step === WelcomeModel.SessionMode
            width: parent.width
            spacing: 14
            Title { text: "Session Mode" }
            Subtitle { text: "Where should your voice messages go?" }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                SessionModeCard {
                    objectName: "mainCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    symbol: "⤚"
                    title: "Main Session"
                    lines: ["Same conversation as typing in chat", "Full context from prior messages",
                            "Best for ongoing work & follow-ups"]
                    selected: !root.welcome.standaloneSelected
                    onChosen: root.welcome.standaloneSelected = false
                }
                SessionModeCard {
                    objectName: "standaloneCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    symbol: "◇"
                    title: "Isolated"
                    lines: ["Voice gets its own conversation", "Clean slate, no interference",
                            "Best for quick questions & lookups"]
                    selected: root.welcome.standaloneSelected
                    onChosen: root.welcome.standaloneSelected = true
                }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "You can change this anytime in Settings."
                color: Theme.tertiary
                font.pixelSize: 11
            }
            Button {
                objectName: "letsTryIt"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: "Let's Try It"
                onClicked: root.welcome.letsTryIt()
            }
        }

        // A first dictation.
        ColumnLayout {
            visible: root.step === WelcomeModel.TryDictation
            width: parent.width
            spacing: 14
            Title { text: "Try Your First Dictation" }
            Subtitle { text: "Hold **" + root.welcome.hotkeyName + "**, say something, then release." }
            Subtitle {
                text: "Try saying: *\"What did we talk about yesterday?\"*"
                color: Theme.tertiary
            }
            Waiting { text: "Waiting for your first dictation..." }
            Rectangle {
                visible: !root.welcome.modelReady
                Layout.fillWidth: true
                implicitHeight: note.implicitHeight + 16
                radius: 8
                color: Qt.rgba(0.04, 0.52, 1.0, 0.10)
                RowLayout {
                    id: note
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    Label { text: "↓"; color: Theme.blue; font.pixelSize: 14 }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "A more accurate transcription model is downloading in the background. Using built-in transcription for now."
                        color: Theme.secondary
                        font.pixelSize: 11
                    }
                }
            }
            Button {
                objectName: "skipDictation"
                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: "Skip"
                onClicked: root.welcome.finish()
            }
        }

        // A dictation with a screenshot.
        ColumnLayout {
            visible: root.step === WelcomeModel.TryScreenshot
            width: parent.width
            spacing: 14
            Title { text: "Try with a Screenshot" }
            Subtitle {
                text: "Hold **Shift + " + root.welcome.hotkeyName + "** to capture your  \nactive window along with your voice."
            }
            Subtitle { text: "Try saying: *\"What's on my screen?\"*"; color: Theme.tertiary }
            ColumnLayout {
                visible: !root.welcome.screenCaptureGranted
                Layout.fillWidth: true
                spacing: 6
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Screen capture is not allowed yet. Allow it when your desktop asks, then try again."
                    color: Theme.orange
                    font.pixelSize: 12
                }
                Button {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Open Settings"
                    onClicked: root.welcome.performAction("screenCapture")
                }
            }
            Waiting { text: "Waiting for a screenshot dictation..." }
            Button {
                objectName: "skipScreenshot"
                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: "Skip"
                onClicked: root.welcome.skipScreenshot()
            }
        }

        // Done.
        ColumnLayout {
            visible: root.step === WelcomeModel.Done
            width: parent.width
            spacing: 12
            StatusSymbol { Layout.alignment: Qt.AlignHCenter; kind: "granted"; size: 48 }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "You're All Set!"
                color: Theme.primary
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }
            Subtitle { text: "Wispen is ready. Hold **" + root.welcome.hotkeyName + "** anytime to dictate." }
            Subtitle { text: "Add Shift to include a screenshot for context." }
            Button {
                objectName: "done"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: "Done"
                onClicked: root.welcome.finish()
            }
        }

    }

    StepProgress {
        visible: root.step !== WelcomeModel.Done
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 32
        step: root.step
    }
}
