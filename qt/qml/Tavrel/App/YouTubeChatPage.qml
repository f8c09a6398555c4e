import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The YouTube panel's Chat page: the broadcast's live chat and the
// operator's entry. Every message out is a request to the service.
ColumnLayout {
    id: page

    // The panel: its backend objects, its accent and followChat.
    required property var panel

    readonly property YouTubeService service: panel ? panel.service : null // qmllint disable compiler
    readonly property bool signedIn: panel ? panel.signedIn : false // qmllint disable compiler
    readonly property bool busy: panel ? panel.serviceBusy : false // qmllint disable compiler
    readonly property bool connected: service ? service.chatConnected : false
    readonly property int maxChars: 200

    spacing: 8

    // Enter does not wait for an idle service: the service itself refuses a
    // request while another is in flight.
    function send() {
        if (!page.signedIn || entry.text.trim() === "" || !page.panel)
            return
        page.panel.request("chat", { text: entry.text })
    }

    // A message that went out clears the entry only while it still holds
    // that message.
    Connections {
        target: page.service
        function onChatSent(text) { // qmllint disable compiler
            if (entry.text.trim() === String(text).trim())
                entry.clear()
        }
    }

    Flow {
        Layout.fillWidth: true
        spacing: 6

        ActionButton {
            objectName: "chatButton"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            enabled: page.signedIn
            text: page.connected ? qsTr("Disconnect chat") : qsTr("Connect chat")
            onClicked: {
                if (!page.service)
                    return
                if (page.connected)
                    page.service.disconnectChat()
                else
                    page.service.connectChat()
            }
        }
        ActionButton {
            objectName: "clearViewButton"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            text: qsTr("Clear view")
            onClicked: {
                if (page.service)
                    page.service.clearMessages()
            }
        }
        CheckBox {
            id: followBox
            objectName: "followBox"
            text: qsTr("Follow")
            checked: page.panel ? page.panel.followChat : true // qmllint disable compiler
            // The style's box is a white square on this dark ground; drawn
            // as the toolbar's boxes are, with the check in the accent.
            palette.base: Theme.void_
            palette.light: Theme.sheen
            palette.mid: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            palette.text: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            onToggled: {
                if (page.panel)
                    page.panel.followChat = checked // qmllint disable compiler
                checked = Qt.binding(function () { return page.panel ? page.panel.followChat : true })
            }
            contentItem: Text {
                leftPadding: followBox.indicator.width + followBox.spacing
                text: followBox.text
                font: followBox.font
                verticalAlignment: Text.AlignVCenter
                color: Theme.text
            }
        }
    }

    CopyLabel {
        color: Theme.dim
        font.pixelSize: 12
        text: qsTr("Chat respects YouTube's polling interval and pauses on quota errors. Made-for-kids broadcasts do not support live chat.")
    }

    ChatList {
        id: chatList
        objectName: "chatList"
        border.width: 0
        messages: page.service ? page.service.messages : []
        follow: page.panel ? page.panel.followChat : true // qmllint disable compiler
        emptyText: qsTr("Your live chat will appear here.")
        lineOf: function (m) {
            return (m.author === undefined ? "" : m.author) + ": " + (m.text === undefined ? "" : m.text)
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Entry {
            id: entry
            objectName: "chatEntry"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentField : "gray" // qmllint disable compiler
            maximumLength: page.maxChars
            placeholderText: qsTr("Message your YouTube viewers")
            enabled: page.signedIn
            onAccepted: page.send()
        }
        ActionButton {
            objectName: "chatSendButton"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            text: qsTr("Send")
            enabled: page.signedIn && !page.busy && entry.text.trim() !== ""
            onClicked: page.send()
        }
    }

    Label {
        objectName: "chatCounter"
        Layout.fillWidth: true
        text: entry.length + qsTr(" / 200 characters")
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Theme.dim
    }
}
