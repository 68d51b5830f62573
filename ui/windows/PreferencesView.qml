import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Wispen.Ui

// The settings window's content. Every change saves itself and takes effect at once.
Rectangle {
    id: root
    required property PreferencesModel preferences
    color: Theme.windowBackground
    implicitWidth: 460
    implicitHeight: 640

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.secondary
        font.pixelSize: 11
    }

    Component.onCompleted: preferences.load()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14

            Item { implicitHeight: 6 }
            Label {
                Layout.leftMargin: 20
                text: "Settings"
                color: Theme.primary
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 14

                SettingsSection {
                    title: "Gateway"
                    first: true
                    SegmentedPicker {
                        objectName: "gatewayMode"
                        Layout.fillWidth: true
                        options: [{label: "Local (auto-discover)", value: false},
                                  {label: "Remote gateway", value: true}]
                        value: root.preferences.isRemote
                        onPicked: (remote) => root.preferences.isRemote = remote
                    }
                    Caption {
                        visible: !root.preferences.isRemote
                        text: "Auto-discovers local OpenClaw gateway on localhost:18789"
                    }
                    TextField {
                        objectName: "remoteURL"
                        visible: root.preferences.isRemote
                        Layout.fillWidth: true
                        placeholderText: "wss://gateway.example.com"
                        text: root.preferences.remoteURL
                        onTextEdited: root.preferences.remoteURL = text
                        Accessible.name: "Gateway URL"
                    }
                    TextField {
                        objectName: "remoteToken"
                        visible: root.preferences.isRemote
                        Layout.fillWidth: true
                        placeholderText: "Token"
                        echoMode: TextInput.Password
                        text: root.preferences.remoteToken
                        onTextEdited: root.preferences.remoteToken = text
                        Accessible.name: "Token"
                    }
                    RowLayout {
                        objectName: "connectionRow"
                        spacing: 6
                        BusyIndicator {
                            visible: root.preferences.connectionKind === "connecting"
                            running: visible
                            implicitWidth: 14
                            implicitHeight: 14
                        }
                        StatusSymbol {
                            visible: root.preferences.connectionKind !== "connecting"
                            kind: "dot"
                            dotColor: root.preferences.dotColor
                            size: 10
                        }
                        Label {
                            objectName: "connectionText"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: root.preferences.connectionText
                            font.pixelSize: 12
                            color: root.preferences.connectionKind === "pairingRequired" ? Theme.orange
                                 : root.preferences.connectionKind === "authFailed" ? Theme.red
                                 : Theme.primary
                        }
                        Button {
                            objectName: "copyApprove"
                            visible: root.preferences.connectionKind === "pairingRequired"
                            text: "Copy approve command"
                            onClicked: root.preferences.copyApproveCommand()
                        }
                    }
                }

                SettingsSection {
                    title: "Push-to-Talk Key"
                    RowLayout {
                        Layout.fillWidth: true
                        ComboBox {
                            id: keyPicker
                            objectName: "keyPicker"
                            Layout.fillWidth: true
                            model: root.preferences.keyOptions
                            textRole: "name"
                            valueRole: "code"
                            // Again once the options are there (count), not only when the key changes.
                            currentIndex: count >= 0 ? indexOfValue(root.preferences.hotkeyCode) : -1
                            onActivated: root.preferences.hotkeyCode = currentValue
                            Accessible.name: "Push-to-talk key"
                        }
                        Button {
                            objectName: "captureKey"
                            visible: root.preferences.canCaptureKey
                            text: root.preferences.capturingKey ? "Press a key…" : "Choose Key…"
                            highlighted: root.preferences.capturingKey
                            onClicked: root.preferences.capturingKey ? root.preferences.cancelKeyCapture()
                                                                     : root.preferences.captureKey()
                        }
                    }
                }

                SettingsSection {
                    title: "Auto-send Delay"
                    value: root.preferences.delayLabel
                    Slider {
                        objectName: "sendDelay"
                        Layout.fillWidth: true
                        from: -1
                        to: 15
                        stepSize: 1
                        snapMode: Slider.SnapAlways
                        value: root.preferences.sendDelay
                        onMoved: root.preferences.sendDelay = value
                        Accessible.name: "Auto-send delay"
                    }
                    Caption { objectName: "delayDescription"; text: root.preferences.delayDescription }
                }

                SettingsSection {
                    title: "Session Mode"
                    SegmentedPicker {
                        objectName: "sessionMode"
                        Layout.fillWidth: true
                        options: [{label: "Main Session", value: false},
                                  {label: "Standalone", value: true}]
                        value: root.preferences.standalone
                        onPicked: (standalone) => root.preferences.standalone = standalone
                    }
                    Caption { text: root.preferences.sessionDescription }
                }

                SettingsSection {
                    title: "Transcription Engine"
                    SegmentedPicker {
                        objectName: "engine"
                        Layout.fillWidth: true
                        options: [{label: "Auto", value: "auto"},
                                  {label: "Built-in", value: "apple"},
                                  {label: "Parakeet (higher accuracy)", value: "parakeet"}]
                        value: root.preferences.engine
                        onPicked: (engine) => root.preferences.engine = engine
                    }
                    Caption { text: root.preferences.engineDescription }
                    RowLayout {
                        objectName: "modelRow"
                        spacing: 6
                        BusyIndicator {
                            visible: root.preferences.modelState === "downloading"
                            running: visible
                            implicitWidth: 14
                            implicitHeight: 14
                        }
                        StatusSymbol {
                            visible: root.preferences.modelState !== "downloading"
                            kind: root.preferences.modelState === "ready" ? "granted"
                                  : root.preferences.modelState === "failed" ? "warning" : "none"
                            size: 14
                        }
                        Label {
                            objectName: "modelText"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: root.preferences.modelText
                            color: root.preferences.modelState === "failed" ? Theme.red : Theme.primary
                            font.pixelSize: 12
                        }
                    }
                    ProgressBar {
                        visible: root.preferences.modelProgress >= 0
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: Math.max(0, root.preferences.modelProgress)
                    }
                    Caption {
                        visible: text.length > 0
                        text: root.preferences.modelDetail
                    }
                }

                SettingsSection {
                    title: "Agents"
                    Repeater {
                        model: root.preferences.agents
                        ColumnLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 1
                            Label {
                                text: modelData.name
                                color: Theme.primary
                                font.pixelSize: 12
                                font.weight: Font.Medium
                            }
                            Caption {
                                text: "Session " + modelData.session + " · " + modelData.channel
                                      + (modelData.triggers.length > 0 ? " · say “" + modelData.triggers + "”" : "")
                            }
                        }
                    }
                    Caption { text: "Agents are set in config.json." }
                }

                SettingsSection {
                    title: "General"
                    CheckBox {
                        objectName: "startsAtLogin"
                        text: "Start Wispen when I log in"
                        checked: root.preferences.startsAtLogin
                        onToggled: root.preferences.startsAtLogin = checked
                    }
                    Caption {
                        visible: text.length > 0
                        text: root.preferences.autostartError
                        color: Theme.red
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Button {
                            objectName: "permissions"
                            text: "Permissions..."
                            onClicked: root.preferences.showPermissions()
                        }
                        Button {
                            objectName: "gettingStarted"
                            text: "Getting Started"
                            onClicked: root.preferences.showGettingStarted()
                        }
                        Button {
                            objectName: "reportIssue"
                            text: "Report Issue..."
                            onClicked: root.preferences.reportIssue()
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 14
                    Label {
                        text: "v" + root.preferences.version
                        color: Theme.tertiary
                        font.pixelSize: 11
                    }
                    Label {
                        objectName: "saveError"
                        visible: text.length > 0
                        text: root.preferences.saveError
                        color: Theme.red
                        font.pixelSize: 11
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "openConfig"
                        text: "Open Config"
                        onClicked: root.preferences.openConfigFolder()
                    }
                }
            }
        }
    }
}
