import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The YouTube panel's Chat page: the broadcast's live chat and the
// operator's entry. Every message out is a request to the service.
ColumnLayout {
    id: page

    required property var theme
    // The panel: its backend objects, its accent and followChat.
    required property var panel

    readonly property var service: panel ? panel.service : null
    readonly property bool signedIn: panel ? panel.signedIn : false
    readonly property bool busy: panel ? panel.serviceBusy : false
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
        function onChatSent(text) {
            if (entry.text.trim() === String(text).trim())
                entry.clear()
        }
    }

    Flow {
        Layout.fillWidth: true
        spacing: 6

        ActionButton {
            objectName: "chatButton"
            theme: page.theme
            focusBorderColor: page.panel ? page.panel.accent : "white"
            restBorderColor: page.panel ? page.panel.accentRest : "gray"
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
            theme: page.theme
            focusBorderColor: page.panel ? page.panel.accent : "white"
            restBorderColor: page.panel ? page.panel.accentRest : "gray"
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
            checked: page.panel ? page.panel.followChat : true
            // The style's box is a white square on this dark ground; drawn
            // as the toolbar's boxes are, with the check in the accent.
            palette.base: page.theme ? page.theme.void_ : "black"
            palette.light: page.theme ? page.theme.sheen : "gray"
            palette.mid: page.panel ? page.panel.accentRest : "gray"
            palette.text: page.panel ? page.panel.accent : "white"
            onToggled: {
                if (page.panel)
                    page.panel.followChat = checked
                checked = Qt.binding(function () { return page.panel ? page.panel.followChat : true })
            }
            contentItem: Text {
                leftPadding: followBox.indicator.width + followBox.spacing
                text: followBox.text
                font: followBox.font
                verticalAlignment: Text.AlignVCenter
                color: page.theme ? page.theme.text : "white"
            }
        }
    }

    CopyLabel {
        theme: page.theme
        color: page.theme ? page.theme.dim : "gray"
        font.pixelSize: 12
        text: qsTr("Chat respects YouTube's polling interval and pauses on quota errors. Made-for-kids broadcasts do not support live chat.")
    }

    ChatList {
        id: chatList
        objectName: "chatList"
        theme: page.theme
        border.width: 0
        messages: page.service ? page.service.messages : []
        follow: page.panel ? page.panel.followChat : true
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
            theme: page.theme
            focusBorderColor: page.panel ? page.panel.accent : "white"
            restBorderColor: page.panel ? page.panel.accentField : "gray"
            maximumLength: page.maxChars
            placeholderText: qsTr("Message your YouTube viewers")
            enabled: page.signedIn
            onAccepted: page.send()
        }
        ActionButton {
            objectName: "chatSendButton"
            theme: page.theme
            focusBorderColor: page.panel ? page.panel.accent : "white"
            restBorderColor: page.panel ? page.panel.accentRest : "gray"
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
        color: page.theme ? page.theme.dim : "gray"
    }
}
