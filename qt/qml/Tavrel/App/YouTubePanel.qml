import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The YouTube tab of the right rail: sign-in, the broadcast, the feed's
// audio and sending, health, transitions and live chat. It holds no YouTube
// logic: every change on YouTube is a request to the service (checked there,
// decided by the governor), and starting or stopping the feed is the
// operator's action to the governor. Preparing, sending and going live stay
// three separate steps.
// Every binding tolerates a missing object: during an interface reload the
// old objects go before the panel does.
ColumnLayout {
    id: root

    required property YouTubeAuth auth
    required property YouTubeService service
    required property YouTubePublish publisher
    required property Governor governor

    // Keep the chat list at its newest message.
    property bool followChat: true
    readonly property color accent: Theme.youtube
    // The accent's resting borders: buttons and drop-downs, and text fields.
    readonly property color accentRest: Qt.rgba(accent.r, accent.g, accent.b, 0.45)
    readonly property color accentField: Qt.rgba(accent.r, accent.g, accent.b, 0.3)
    // The only hosts the panel's links open: a watch address comes from
    // YouTube's reply.
    readonly property var youtubeHosts: ["www.youtube.com", "youtube.com", "m.youtube.com", "youtu.be",
        "studio.youtube.com"]
    // The transition the confirmation dialog asks for: "live" or "complete".
    property string transitionState: "live"

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool authBusy: auth ? auth.busy : false
    readonly property bool serviceBusy: service ? service.busy : false
    readonly property bool publishing: publisher ? publisher.publishing : false
    readonly property bool prepared: service ? service.prepared : false
    readonly property var broadcast: service && service.broadcast ? service.broadcast : ({}) // qmllint disable compiler
    readonly property string broadcastId: broadcast.id ? String(broadcast.id) : "" // qmllint disable compiler
    readonly property string broadcastTitle: broadcast.title === undefined || broadcast.title === null // qmllint disable compiler
                                             ? "" : String(broadcast.title)
    readonly property bool broadcastLive: broadcast.lifeCycleStatus === "live" // qmllint disable compiler
    readonly property bool onAir: publishing || broadcastLive
    readonly property var health: service && service.health ? service.health : ({}) // qmllint disable compiler
    readonly property bool ingestActive: health.streamStatus === "active" // qmllint disable compiler

    spacing: 8

    // Sign out stops the feed first, also when none runs, then signs out.
    function headerClicked() {
        if (!auth)
            return
        if (auth.signedIn) {
            if (publisher)
                publisher.stop()
            auth.signOut()
        } else if (auth.busy) {
            auth.cancelSignIn()
        } else {
            auth.startSignIn()
        }
    }

    function request(operation, args) { // qmllint disable compiler
        if (service)
            service.requestAction(operation, args)
    }

    function confirmTransition(state) { // qmllint disable compiler
        root.transitionState = state
        confirmDialog.open()
    }

    component SectionTab: TabButton {
        id: tab
        property color accent
        contentItem: Text {
            text: tab.text
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: tab.checked ? tab.accent : (Theme.text)
        }
        background: Rectangle {
            implicitHeight: 32
            radius: 5
            color: tab.checked ? Theme.sheen : Theme.void_
            border.width: tab.activeFocus ? 1 : 0
            border.color: tab.accent
        }
    }

    // ---- Header -----------------------------------------------------------
    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            objectName: "youtubeTitle"
            Layout.fillWidth: true
            text: root.signedIn && root.auth ? root.auth.displayName : qsTr("YouTube studio")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.bold: true
            font.pixelSize: 16
            color: Theme.text
        }
        BusyIndicator {
            objectName: "youtubeBusy"
            implicitWidth: 24
            implicitHeight: 24
            running: root.authBusy || root.serviceBusy
            visible: running
        }
        ActionButton {
            objectName: "signInButton"
            focusBorderColor: root.accent
            restBorderColor: root.accentRest
            text: root.signedIn ? qsTr("Sign out") : (root.authBusy ? qsTr("Cancel") : qsTr("Connect"))
            onClicked: root.headerClicked()
        }
    }

    // ---- On-air badge -----------------------------------------------------
    Item {
        Layout.fillWidth: true
        implicitHeight: badge.height
        visible: root.onAir
        OnAirBadge {
            id: badge
            objectName: "onAirBadge"
            accent: root.accent
            active: root.onAir
            live: root.broadcastLive
        }
    }

    // ---- Status lines -------------------------------------------------------
    Label {
        objectName: "authStatus"
        Layout.fillWidth: true
        text: root.auth ? root.auth.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.dim
    }
    Label {
        objectName: "serviceStatus"
        Layout.fillWidth: true
        text: root.service ? root.service.status : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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

    // ---- Tabs -------------------------------------------------------------
    TabBar {
        id: sections
        objectName: "youtubeSections"
        Layout.fillWidth: true
        background: Item {}

        SectionTab {
            objectName: "setupSection"
            text: qsTr("Setup")
            accent: root.accent
        }
        SectionTab {
            objectName: "broadcastSection"
            text: qsTr("Broadcast")
            accent: root.accent
        }
        SectionTab {
            objectName: "youtubeChatSection"
            text: qsTr("Chat")
            accent: root.accent
        }
    }

    // The page takes what the rows above leave, and asks for the least it
    // can do with (see the Twitch panel).
    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: sections.currentIndex === 2 ? chatPage.implicitHeight : Theme.scrollPageMinPx
        Layout.minimumHeight: 0
        currentIndex: sections.currentIndex

        YouTubeSetupPage {
            panel: root
        }
        YouTubeBroadcastPage {
            objectName: "youtubeBroadcastPage"
            panel: root
        }
        YouTubeChatPage {
            id: chatPage
            panel: root
        }
    }

    ConfirmDialog {
        id: confirmDialog
        objectName: "confirmDialog"
        title: root.transitionState === "live" ? qsTr("Go live on YouTube?") : qsTr("Complete this broadcast?")
        body: root.broadcastTitle
        onAccepted: root.request("transition", { state: root.transitionState })
    }
}
