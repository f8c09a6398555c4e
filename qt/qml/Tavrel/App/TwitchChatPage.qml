import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The Twitch panel's chat: the channel's messages and the operator's entry.
ColumnLayout {
    id: page

    required property TwitchAuth auth
    required property TwitchChat chat
    // The panel, for the state it keeps (followChat).
    required property var panel

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool connected: chat ? chat.connected : false
    readonly property int maxChars: 500

    spacing: 8

    function send() {
        if (!page.signedIn || entry.text.trim() === "" || !page.chat)
            return
        page.chat.sendOperatorMessage(entry.text)
    }

    // A message that went out (after the governor's approval, perhaps much
    // later) clears the entry only while it still holds that message.
    Connections {
        target: page.chat
        function onMessageSent(messageId, text) { // qmllint disable compiler
            if (entry.text.trim() === String(text).trim())
                entry.clear()
        }
    }

    // A line of its own, whole: beside the row's controls a narrow rail
    // left it a few words ("Twitch chat ...").
    Label {
        objectName: "chatStatus"
        Layout.fillWidth: true
        text: page.chat ? page.chat.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.dim
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Item {
            Layout.fillWidth: true
        }
        CheckBox {
            id: followBox
            objectName: "followBox"
            text: qsTr("Follow")
            checked: page.panel ? page.panel.followChat : true // qmllint disable compiler
            // Drawn dark with the check in the accent, as the toolbar's
            // boxes are, not as the style's white square.
            palette.base: Theme.void_
            palette.light: Theme.sheen
            palette.text: Theme.neon
            palette.mid: Theme.edge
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
        ActionButton {
            objectName: "clearViewButton"
            text: qsTr("Clear view")
            onClicked: {
                if (page.chat)
                    page.chat.clearMessages()
            }
        }
    }

    ChatList {
        id: chatList
        objectName: "chatList"
        messages: page.chat ? page.chat.messages : []
        follow: page.panel ? page.panel.followChat : true // qmllint disable compiler
        emptyText: page.connected ? qsTr("Connected. Waiting for your first message.")
                                  : qsTr("Connect chat to see your community here.")
    }

    // A burst faster than the list can show passes it by; the operator
    // learns how much went unseen.
    Label {
        objectName: "skippedNote"
        Layout.fillWidth: true
        readonly property int skipped: page.chat ? page.chat.skippedMessages : 0
        visible: skipped > 0
        text: qsTr("%n message(s) arrived too fast to show", "", skipped)
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Theme.dim
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Entry {
            id: entry
            objectName: "chatEntry"
            maximumLength: page.maxChars
            placeholderText: qsTr("Message your community")
            enabled: page.signedIn
            onAccepted: page.send()
        }
        ActionButton {
            objectName: "sendButton"
            text: qsTr("Send")
            enabled: page.signedIn && entry.text.trim() !== ""
            onClicked: page.send()
        }
    }

    Label {
        objectName: "chatCounter"
        Layout.fillWidth: true
        text: entry.length + qsTr(" / 500 characters")
        font.pixelSize: 11
        color: Theme.dim
    }
}
