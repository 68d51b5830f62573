import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Wispen.Ui

// The gateway step: a gateway on this machine found or not, a remote one instead, the approval
// of this device, and going on once connected.
ColumnLayout {
    id: root
    required property GatewaySetupModel setup
    signal continued()
    spacing: 14

    readonly property int phase: setup.phase

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        AppIcon { Layout.alignment: Qt.AlignHCenter; size: 64 }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Connect to Gateway"
            color: Theme.primary
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Wispen connects to an OpenClaw gateway to reach your AI agents."
            color: Theme.secondary
            font.pixelSize: 13
        }
    }

    // Looking for the local gateway.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.Checking
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
            Label { text: "Looking for local gateway..."; color: Theme.secondary; font.pixelSize: 13 }
        }
        Button {
            objectName: "useRemote"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "Use a remote gateway instead"
            onClicked: root.setup.useRemote()
        }
    }

    // Local or remote.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.Form
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            spacing: 0
            Button {
                objectName: "modeLocal"
                text: "Local"
                checkable: true
                checked: !root.setup.isRemote
                onClicked: root.setup.isRemote = false
            }
            Button {
                objectName: "modeRemote"
                text: "Remote"
                checkable: true
                checked: root.setup.isRemote
                onClicked: root.setup.isRemote = true
            }
        }
        ColumnLayout {
            visible: !root.setup.isRemote
            Layout.fillWidth: true
            spacing: 10
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.MarkdownText
                text: "Make sure OpenClaw is running on this machine.  \nDefault port: **18789**"
                color: Theme.secondary
                font.pixelSize: 13
            }
            Button {
                objectName: "retry"
                Layout.alignment: Qt.AlignHCenter
                text: "Retry"
                onClicked: root.setup.retryLocal()
            }
        }
        ColumnLayout {
            visible: root.setup.isRemote
            Layout.fillWidth: true
            spacing: 8
            TextField {
                objectName: "remoteURL"
                Layout.fillWidth: true
                placeholderText: "wss://gateway.example.com"
                text: root.setup.remoteURL
                onTextEdited: root.setup.remoteURL = text
                Accessible.name: "Gateway URL"
            }
            TextField {
                objectName: "remoteToken"
                Layout.fillWidth: true
                placeholderText: "Token"
                echoMode: TextInput.Password
                text: root.setup.remoteToken
                onTextEdited: root.setup.remoteToken = text
                Accessible.name: "Token"
            }
            Button {
                objectName: "connect"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: "Connect"
                enabled: root.setup.canConnect
                onClicked: root.setup.connectRemote()
            }
        }
    }

    // An attempt the user started.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.Connecting
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
            Label { text: "Connecting..."; color: Theme.secondary; font.pixelSize: 13 }
        }
        Button {
            objectName: "cancel"
            Layout.alignment: Qt.AlignHCenter
            text: "Cancel"
            onClicked: root.setup.backToForm()
        }
    }

    // Connected.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.Connected
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            StatusSymbol { kind: "granted"; size: 20 }
            Label {
                objectName: "connectedText"
                text: "Gateway connected"
                color: Theme.primary
                font.pixelSize: 14
                font.weight: Font.Medium
            }
        }
        Button {
            objectName: "continue"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: "Continue"
            onClicked: root.continued()
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "Use a remote gateway instead"
            onClicked: root.setup.useRemote()
        }
    }

    // Waiting for the operator to approve this device.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.PairingRequired
        Layout.fillWidth: true
        spacing: 10
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "⚷"
            font.pixelSize: 24
            color: Theme.orange
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Device Pairing Required"
            color: Theme.primary
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Your gateway needs to approve this device before it can connect."
            color: Theme.secondary
            font.pixelSize: 12
        }
        CopyableCommand {
            objectName: "cliCommand"
            Layout.fillWidth: true
            label: "Option 1: Run in terminal"
            command: root.setup.cliCommand
            copied: root.setup.copiedField === "cli"
            onCopyRequested: root.setup.copyCommand("cli")
        }
        CopyableCommand {
            objectName: "agentCommand"
            Layout.fillWidth: true
            label: "Option 2: Tell your agent"
            command: root.setup.agentCommand
            copied: root.setup.copiedField === "agent"
            onCopyRequested: root.setup.copyCommand("agent")
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            BusyIndicator { implicitWidth: 18; implicitHeight: 18; running: parent.visible }
            Label { text: "Waiting for approval..."; color: Theme.secondary; font.pixelSize: 12 }
        }
    }

    // Refused.
    ColumnLayout {
        visible: root.phase === GatewaySetupModel.Failed
        Layout.fillWidth: true
        spacing: 10
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            StatusSymbol { kind: "warning"; size: 18 }
            Label {
                objectName: "failure"
                Layout.maximumWidth: 370
                wrapMode: Text.Wrap
                text: root.setup.failureMessage
                color: Theme.primary
                font.pixelSize: 13
            }
        }
        Button {
            objectName: "tryAgain"
            Layout.alignment: Qt.AlignHCenter
            text: "Try Again"
            onClicked: root.setup.backToForm()
        }
    }
}
