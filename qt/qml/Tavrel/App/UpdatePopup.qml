import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrel.Backend

// Shows what the update checker is doing and offers its next step. All
// state lives in the checker: closing the popup stops nothing, and opening it
// again shows where the check or download stands.
Popup {
    id: updatePopup

    required property UpdateChecker updater

    // Every choice below reads the checker's typed stage, never its texts.
    readonly property int stage: updater.stage

    modal: true
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, (parent ? parent.width : 500) - 40)
    padding: 18

    background: Rectangle {
        color: Theme.glass
        radius: 12
        border.width: 1
        border.color: Qt.rgba(0.48, 0.25, 0.89, 0.6)
    }

    contentItem: ColumnLayout {
        spacing: 10

        Label {
            text: qsTr("Updates")
            textFormat: Text.PlainText
            font.bold: true
            font.pixelSize: 17
            color: Theme.text
        }

        // Status, notes and errors come from the update server's manifest and
        // replies: text only, so no markup of theirs is drawn or fetched.
        Label {
            objectName: "updateStatus"
            Layout.fillWidth: true
            text: updatePopup.updater.status !== "" ? updatePopup.updater.status
                                                     : qsTr("Version %1").arg(updatePopup.updater.currentVersion)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
        }

        ProgressBar {
            objectName: "updateProgress"
            Layout.fillWidth: true
            visible: updatePopup.stage === UpdateChecker.Downloading
            from: 0
            to: 1
            value: updatePopup.updater.progress
        }

        Label {
            objectName: "updateNotes"
            Layout.fillWidth: true
            visible: updatePopup.updater.notes !== ""
                     && (updatePopup.stage === UpdateChecker.Available || updatePopup.stage === UpdateChecker.Ready)
            text: updatePopup.updater.notes
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.dim
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Item {
                Layout.fillWidth: true
            }

            PopupButton {
                objectName: "updateDownload"
                visible: updatePopup.stage === UpdateChecker.Available
                text: qsTr("Download %1").arg(updatePopup.updater.latestVersion)
                primary: true
                onClicked: updatePopup.updater.download()
            }
            PopupButton {
                objectName: "updateShowFile"
                visible: updatePopup.stage === UpdateChecker.Ready
                text: qsTr("Show file")
                primary: true
                onClicked: updatePopup.updater.revealDownload()
            }
            PopupButton {
                objectName: "updateCheckAgain"
                visible: updatePopup.stage === UpdateChecker.Error || updatePopup.stage === UpdateChecker.Current
                text: qsTr("Check again")
                onClicked: updatePopup.updater.check()
            }
            PopupButton {
                objectName: "updateClose"
                text: qsTr("Close")
                onClicked: updatePopup.close()
            }
        }
    }

    component PopupButton: Button {
        id: button
        property bool primary: false
        contentItem: Label {
            text: button.text
            textFormat: Text.PlainText
            color: button.primary ? Theme.void_ : Theme.text
            font.bold: button.primary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 90
            implicitHeight: 32
            radius: 6
            color: button.primary ? Theme.neon : Theme.sheen
            border.width: button.primary ? 0 : 1
            border.color: Theme.edge
        }
    }
}
