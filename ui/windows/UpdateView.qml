import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// "Check for Updates...": what the update feed says about this version.
Rectangle {
    id: root
    // The updater: isChecking, currentVersion, latestVersion, isUpdateAvailable, downloadUrl,
    // releaseTitle, lastError, checkForUpdates().
    required property var updater
    signal closeRequested()
    color: Theme.windowBackground
    implicitWidth: 380
    implicitHeight: 200

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        RowLayout {
            spacing: 12
            AppIcon { size: 48 }
            ColumnLayout {
                spacing: 4
                Label {
                    objectName: "headline"
                    text: root.updater.isChecking ? "Checking for updates..."
                          : root.updater.lastError.length > 0 ? "Update check failed"
                          : root.updater.isUpdateAvailable ? "A new version of Wispen is available"
                          : "Wispen is up to date"
                    color: Theme.primary
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "detail"
                    Layout.maximumWidth: 280
                    wrapMode: Text.Wrap
                    text: root.updater.isChecking ? ""
                          : root.updater.lastError.length > 0 ? root.updater.lastError
                          : root.updater.isUpdateAvailable
                            ? "Wispen " + root.updater.latestVersion + " is out; you have "
                              + root.updater.currentVersion + "."
                            : "You have the newest version, " + root.updater.currentVersion + "."
                    color: Theme.secondary
                    font.pixelSize: 12
                }
            }
        }
        BusyIndicator {
            visible: root.updater.isChecking
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                visible: root.updater.lastError.length > 0 && !root.updater.isChecking
                text: "Try Again"
                onClicked: root.updater.checkForUpdates()
            }
            Button {
                text: "Close"
                onClicked: root.closeRequested()
            }
            Button {
                objectName: "download"
                visible: root.updater.isUpdateAvailable && !root.updater.isChecking
                highlighted: true
                text: "Download"
                onClicked: Qt.openUrlExternally(root.updater.downloadUrl)
            }
        }
    }
}
