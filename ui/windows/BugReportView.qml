import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Dialogs
import QtQuick.Layouts
import Wispen.Ui

// The bug report form: an address, what happened, an optional screenshot, and the debug
// information that goes with it.
Rectangle {
    id: root
    required property BugReportModel report
    signal cancelled()
    color: Theme.windowBackground
    implicitWidth: 440
    implicitHeight: 560

    Component.onCompleted: report.refresh()

    FileDialog {
        id: chooser
        title: "Choose a screenshot"
        nameFilters: ["Images (*.png *.jpg *.jpeg)"]
        onAccepted: root.report.attachScreenshot(selectedFile.toString())
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Label {
            text: "Report an Issue"
            color: Theme.primary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        TextField {
            objectName: "email"
            Layout.fillWidth: true
            placeholderText: "Your email"
            text: root.report.email
            onTextEdited: root.report.email = text
            Accessible.name: "Your email"
        }
        Label { text: "What happened?"; color: Theme.secondary; font.pixelSize: 12 }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 110
            TextArea {
                objectName: "description"
                text: root.report.description
                wrapMode: TextEdit.Wrap
                onTextChanged: if (text !== root.report.description) root.report.description = text
                Accessible.name: "What happened?"
            }
        }

        // The screenshot: a drop zone, or the attached file with a way to remove it.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 52
            radius: 8
            color: drop.containsDrag ? Qt.rgba(Theme.tint.r, Theme.tint.g, Theme.tint.b, 0.12)
                                     : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.04)
            border.width: 1
            border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.18)
            DropArea {
                id: drop
                anchors.fill: parent
                onDropped: (event) => {
                    if (event.hasUrls && event.urls.length > 0) {
                        root.report.attachScreenshot(event.urls[0].toString())
                    }
                }
            }
            RowLayout {
                anchors.fill: parent
                anchors.margins: 10
                visible: root.report.screenshotName.length === 0
                Label { text: "▣"; color: Theme.secondary; font.pixelSize: 16 }
                Label {
                    Layout.fillWidth: true
                    text: "Drop a screenshot here (optional)"
                    color: Theme.secondary
                    font.pixelSize: 12
                }
                Button { text: "Choose…"; onClicked: chooser.open() }
            }
            RowLayout {
                anchors.fill: parent
                anchors.margins: 10
                visible: root.report.screenshotName.length > 0
                Label { text: "▣"; color: Theme.primary; font.pixelSize: 16 }
                Label {
                    objectName: "screenshotName"
                    Layout.fillWidth: true
                    elide: Text.ElideMiddle
                    text: root.report.screenshotName
                    color: Theme.primary
                    font.pixelSize: 12
                }
                ToolButton {
                    text: "✕"
                    Accessible.name: "Remove screenshot"
                    onClicked: root.report.removeScreenshot()
                }
            }
        }

        // What is sent along: versions, permissions, the recent log.
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ColumnLayout {
                width: root.width - 40
                spacing: 2
                Repeater {
                    model: root.report.debugRows
                    RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Label {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 110
                            text: modelData.key
                            color: Theme.secondary
                            font.family: Theme.monospaceFamily
                            font.pixelSize: 10
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.value
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: modelData.key === "Log" ? 12 : 3
                            elide: Text.ElideRight
                            color: Theme.primary
                            font.family: Theme.monospaceFamily
                            font.pixelSize: 10
                        }
                    }
                }
            }
        }

        Label {
            objectName: "error"
            visible: text.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: root.report.error
            color: Theme.red
            font.pixelSize: 12
        }
        RowLayout {
            visible: root.report.submitted
            StatusSymbol { kind: "granted" }
            Label { text: "Report sent — thank you!"; color: Theme.primary; font.pixelSize: 12 }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: "Cancel"
                onClicked: root.cancelled()
            }
            Button {
                objectName: "send"
                highlighted: true
                enabled: root.report.canSend
                text: root.report.submitting ? "Sending..." : "Send Report"
                onClicked: root.report.submit()
            }
        }
    }
    Shortcut { sequence: "Escape"; onActivated: root.cancelled() }
    Shortcut { sequences: ["Return", "Enter"]; enabled: root.report.canSend; onActivated: root.report.submit() }
}
