import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// One action waiting for the operator: what, who proposed it, why it waits,
// and Approve / Reject. The texts come from agents and remote clients, so
// they are shown as plain text.
Rectangle {
    id: card

    required property var modelData
    // Set by the list that shows the card.
    property Governor governor

    readonly property int entryId: card.modelData?.id ?? 0 // qmllint disable compiler
    readonly property string title: { // qmllint disable compiler
        const value = Number(card.modelData?.value ?? 0)
        return String(card.modelData?.type ?? "") + (value !== 0 ? " " + value : "") + "  \u00b7  "
                + String(card.modelData?.origin ?? "")
    }
    readonly property string reason: String(card.modelData?.why ?? "") + " \u2014 " + String(card.modelData?.policy ?? "") // qmllint disable compiler

    Layout.fillWidth: true
    implicitHeight: pcol.implicitHeight + 12
    radius: 6
    color: Theme.void_
    border.color: Theme.neon

    ColumnLayout {
        id: pcol
        anchors.fill: parent
        anchors.margins: 6
        spacing: 4

        Label {
            Layout.fillWidth: true
            text: card.title
            textFormat: Text.PlainText
            color: Theme.text
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            Layout.fillWidth: true
            text: card.reason
            textFormat: Text.PlainText
            color: Theme.dim
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
        RowLayout {
            spacing: 6

            Button {
                id: approveButton
                objectName: "approve"
                text: qsTr("Approve")
                onClicked: card.governor?.approve(card.entryId) // qmllint disable compiler
                contentItem: Label {
                    text: approveButton.text
                    color: Theme.void_
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 72
                    implicitHeight: 28
                    radius: 5
                    color: Theme.neon
                }
            }
            Button {
                id: rejectButton
                objectName: "reject"
                text: qsTr("Reject")
                onClicked: card.governor?.deny(card.entryId) // qmllint disable compiler
                contentItem: Label {
                    text: rejectButton.text
                    color: Theme.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 72
                    implicitHeight: 28
                    radius: 5
                    color: Theme.sheen
                    border.color: Theme.edge
                }
            }
        }
    }
}
