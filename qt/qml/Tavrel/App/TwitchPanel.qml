import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The Twitch tab of the right rail: sign-in, publishing, chat and the
// channel. It holds no Twitch logic: it shows the backend objects' state
// and calls their operations; every change to the channel is a channel
// request (validated by the channel service, decided by the governor), and
// going live or off air is the operator's action to the governor.
// Every binding tolerates a missing object: during an interface reload the
// old objects go before the panel does.
ColumnLayout {
    id: root

    required property TwitchAuth auth
    required property TwitchPublish publisher
    required property TwitchChat chat
    required property TwitchChannel channel
    required property Governor governor

    // Keep the chat list at its newest message.
    property bool followChat: true
    // The category last chosen in the category box; empty keeps Twitch's.
    property string selectedGame: ""

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool authBusy: auth ? auth.busy : false
    readonly property bool channelBusy: channel ? channel.busy : false
    readonly property bool publishing: publisher ? publisher.publishing : false
    readonly property bool testMode: publisher ? publisher.testMode : false
    readonly property bool chatConnected: chat ? chat.connected : false

    spacing: 8

    // Sign out ends what runs under the sign-in first, each step even when
    // nothing runs: publishing, then chat, then the sign-in itself.
    function signOut() {
        if (publisher)
            publisher.stop()
        if (chat)
            chat.disconnectChat()
        if (auth)
            auth.signOut()
    }

    function headerClicked() {
        if (!auth)
            return
        if (auth.signedIn)
            signOut()
        else if (auth.busy)
            auth.cancelSignIn()
        else
            auth.startSignIn()
    }

    function publishClicked() {
        if (governor)
            governor.operatorAction(root.publishing ? "StopPublish" : "StartPublish", 0, "twitch")
    }

    component SectionTab: TabButton {
        id: tab
        readonly property int labelPixelSize: 12
        // Four labels side by side in the narrowest rail.
        leftPadding: 2
        rightPadding: 2
        contentItem: Text {
            text: tab.text
            font.pixelSize: tab.labelPixelSize
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: tab.checked ? Theme.neon : Theme.text
        }
        background: Rectangle {
            implicitHeight: 32
            radius: 4
            color: tab.checked ? Theme.sheen : Theme.void_
            border.width: tab.activeFocus ? 1 : 0
            border.color: Theme.neon
        }
    }

    // ---- Header -----------------------------------------------------------
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Rectangle {
            objectName: "twitchDot"
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: root.signedIn ? Theme.neon : Theme.dim
        }
        Label {
            objectName: "twitchTitle"
            Layout.fillWidth: true
            text: root.signedIn && root.auth ? root.auth.displayName : qsTr("Twitch studio")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.bold: true
            font.pixelSize: 16
            color: Theme.text
        }
        BusyIndicator {
            implicitWidth: 24
            implicitHeight: 24
            running: root.authBusy || root.channelBusy
            visible: running
        }
        ActionButton {
            objectName: "signInButton"
            text: root.signedIn ? qsTr("Sign out") : (root.authBusy ? qsTr("Cancel") : qsTr("Connect"))
            onClicked: root.headerClicked()
        }
    }

    Label {
        objectName: "authStatus"
        Layout.fillWidth: true
        text: root.auth ? root.auth.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.dim
    }

    // ---- Action row -------------------------------------------------------
    Flow {
        Layout.fillWidth: true
        spacing: 6

        ActionButton {
            objectName: "publishButton"
            enabled: root.signedIn
            text: root.publishing ? qsTr("Stop broadcast")
                                  : (root.testMode ? qsTr("Start test stream") : qsTr("Go live"))
            onClicked: root.publishClicked()
        }
        CheckBox {
            id: testBox
            objectName: "testModeBox"
            width: Math.min(implicitWidth, parent.width)
            text: qsTr("Test (not public)")
            enabled: !root.publishing
            checked: root.testMode
            onToggled: {
                if (root.publisher)
                    root.publisher.testMode = checked
                // The box shows the publisher's state, not its own.
                checked = Qt.binding(function () { return root.testMode }) // qmllint disable compiler
            }
            PlainToolTip {
                objectName: "testModeTip"
                visible: testBox.hovered
                text: qsTr("Sends the real stream to Twitch's ingest without going live (Twitch bandwidth test)")
            }
            // Drawn dark with the check in the accent, as the toolbar's
            // boxes are, not as the style's white square.
            palette.base: Theme.void_
            palette.light: Theme.sheen
            palette.text: Theme.neon
            palette.mid: Theme.edge
            contentItem: Text {
                leftPadding: testBox.indicator.width + testBox.spacing
                text: testBox.text
                font: testBox.font
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                color: testBox.enabled ? Theme.text : Theme.dim
            }
        }
        ActionButton {
            objectName: "chatButton"
            enabled: root.signedIn
            text: root.chatConnected ? qsTr("Disconnect chat") : qsTr("Connect chat")
            onClicked: {
                if (!root.chat)
                    return
                if (root.chatConnected)
                    root.chat.disconnectChat()
                else
                    root.chat.connectChat()
            }
        }
        ActionButton {
            objectName: "refreshButton"
            enabled: root.signedIn && !root.channelBusy
            text: qsTr("Refresh")
            onClicked: {
                if (root.channel)
                    root.channel.refresh()
            }
        }
    }

    Label {
        objectName: "publisherStatus"
        Layout.fillWidth: true
        text: root.publisher ? root.publisher.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.dim
    }
    Label {
        objectName: "channelStatus"
        Layout.fillWidth: true
        text: root.channel ? root.channel.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // ---- Tabs -------------------------------------------------------------
    TabBar {
        id: sections
        objectName: "twitchSections"
        Layout.fillWidth: true
        background: Item {}

        // Four equal tabs while every label fits its share. In the narrowest
        // rail "Audience" does not, so each tab then gets its label's width
        // and an equal part of the room left over. Set after the width
        // changed, not bound: a tab's width counts in the bar's implicit
        // width, which the column's layout answers with the bar's width, a
        // binding loop.
        readonly property real roomWidth: width - 3 * spacing
        onRoomWidthChanged: sizeLater.restart()
        Component.onCompleted: sizeTabs()
        function sizeTabs() {
            const tabs = [chatSection, streamSection, toolsSection, audienceSection]
            const labels = []
            let total = 0, widest = 0
            for (let i = 0; i < tabs.length; ++i) { // qmllint disable compiler
                labels.push(Math.ceil(sectionFont.advanceWidth(tabs[i].text)) + tabs[i].leftPadding
                            + tabs[i].rightPadding)
                total += labels[i]
                widest = Math.max(widest, labels[i])
            }
            const equal = widest <= roomWidth / 4
            for (let i = 0; i < tabs.length; ++i)
                tabs[i].width = Math.max(0, equal ? roomWidth / 4 : labels[i] + (roomWidth - total) / 4)
        }

        Timer {
            id: sizeLater
            interval: 0
            onTriggered: sections.sizeTabs()
        }

        FontMetrics {
            id: sectionFont
            font.pixelSize: chatSection.labelPixelSize
        }

        SectionTab {
            id: chatSection
            objectName: "chatSection"
            text: qsTr("Chat")
        }
        SectionTab {
            id: streamSection
            objectName: "streamSection"
            text: qsTr("Stream")
        }
        SectionTab {
            id: toolsSection
            objectName: "toolsSection"
            text: qsTr("Tools")
        }
        SectionTab {
            id: audienceSection
            objectName: "audienceSection"
            text: qsTr("Audience")
        }
    }

    // The page takes what the rows above leave. It asks for the least it
    // can do with: the chat page every row with the shortest message list,
    // a scrolling page a few of its rows. Where the rail is shorter than
    // that, the tab scrolls as a whole (RailFit) rather than squeezing.
    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: sections.currentIndex === 0 ? chatPage.implicitHeight : Theme.scrollPageMinPx
        Layout.minimumHeight: 0
        currentIndex: sections.currentIndex

        TwitchChatPage {
            id: chatPage
            auth: root.auth
            chat: root.chat
            panel: root
        }
        TwitchStreamPage {
            auth: root.auth
            publisher: root.publisher
            channel: root.channel
            panel: root
        }
        TwitchToolsPage {
            auth: root.auth
            channel: root.channel
        }
        TwitchAudiencePage {
            auth: root.auth
            channel: root.channel
        }
    }
}
