import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrel.Backend

// Where the operator enters the address of a web page to put over the whole
// stream. The governor decides what becomes of it; the popup only asks.
Popup {
    id: browserPopup

    required property Governor governor
    // The error of the last failed page load, shown until another replaces it.
    required property string lastError

    readonly property alias urlField: browserUrl
    // Why the governor turned the last address away; empty once the text
    // changes or the popup opens again.
    property string refusal: ""

    modal: true
    width: 520
    // Taller by the lines of an error and a refusal, when there are any.
    height: Math.max(230, implicitHeight)
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    padding: 0
    focus: true

    onOpened: {
        browserPopup.refusal = ""
        browserUrl.forceActiveFocus()
    }

    // A refused address stays in the field beside the reason, for the
    // operator to mend; anything else the governor took (on air, or waiting
    // for approval in its tab) closes the popup.
    function submit() {
        const refused = refusalIn(browserPopup.governor.tryOperatorAction("ShowBrowserSource", 0, browserUrl.text))
        browserPopup.refusal = refused
        if (refused !== "") {
            browserUrl.forceActiveFocus()
            return
        }
        browserPopup.close()
    }

    // The governor's answer: its explanation when it refused, else empty.
    function refusalIn(answer: var): string {
        return answer?.verdict === "deny" ? String(answer?.explanation ?? "") : "" // qmllint disable compiler
    }

    background: Rectangle {
        color: Theme.glass
        radius: 14
        border.width: 2
        border.color: Theme.edge
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        Item {
            Layout.preferredHeight: 6
        }

        Label {
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: qsTr("Browser source")
            textFormat: Text.PlainText
            font.bold: true
            font.pixelSize: 16
            color: Theme.text
        }

        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: qsTr("Paste a widget URL from Streamlabs, StreamElements, Streamer.bot or similar (https or a local page). It renders at 1920x1080 with a transparent background over the whole stream.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.dim
        }

        TextField {
            id: browserUrl
            objectName: "browserUrl"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            placeholderText: "https://..."
            color: Theme.text
            placeholderTextColor: Theme.dim
            selectByMouse: true
            background: Rectangle {
                color: Theme.void_
                radius: 6
                border.width: 1
                border.color: browserUrl.activeFocus ? Theme.neon : Theme.edge
            }
            onAccepted: browserPopup.submit()
            onTextEdited: browserPopup.refusal = ""
        }

        Label {
            objectName: "browserRefusal"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: browserPopup.refusal !== ""
            text: qsTr("Not added: %1").arg(browserPopup.refusal)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.danger
        }

        Label {
            id: errorLine
            objectName: "browserError"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: browserPopup.lastError !== ""
            // The text comes from the page's server: shown as text, never as markup.
            text: browserPopup.lastError
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 11
            color: Theme.danger
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            spacing: 8

            Item {
                Layout.fillWidth: true
            }

            Button {
                id: cancelButton
                objectName: "browserCancel"
                text: qsTr("Cancel")
                onClicked: browserPopup.close()
                contentItem: Label {
                    text: cancelButton.text
                    textFormat: Text.PlainText
                    color: Theme.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 90
                    implicitHeight: 32
                    radius: 6
                    color: Theme.sheen
                    border.width: 1
                    border.color: Theme.edge
                }
            }

            Button {
                id: addButton
                objectName: "browserAdd"
                text: qsTr("Add to stream")
                onClicked: browserPopup.submit()
                contentItem: Label {
                    text: addButton.text
                    textFormat: Text.PlainText
                    color: Theme.void_
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 120
                    implicitHeight: 32
                    radius: 6
                    color: Theme.neon
                }
            }
        }
    }
}
