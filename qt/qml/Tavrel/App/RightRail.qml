import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The right-hand column of the content row: the AI, Governor, Twitch and
// YouTube tabs. It slides open and closed with the operator's wish and folds
// away by itself in a narrow window, so the preview keeps the room.
Rectangle {
    id: rightRail

    required property LocalAi ai
    required property Governor governor
    required property TwitchPublish twitchPublish
    required property TwitchAuth twitchAuth
    required property TwitchChat twitchChat
    required property TwitchChannel twitchChannel
    required property YouTubePublish youtubePublish
    required property YouTubeAuth youtubeAuth
    required property YouTubeService youtubeService
    // The operator wants the rail open (the window's rail state).
    required property bool open
    required property real windowWidth

    readonly property bool shown: open && windowWidth >= 900
    readonly property real fullWidth: Math.min(360, Math.max(260, 0.28 * windowWidth))
    // The current tab: 0 AI, 1 Governor, 2 Twitch, 3 YouTube.
    property alias currentTab: sideTabs.currentIndex
    // The width the layout gives the rail, animated between 0 and fullWidth.
    property real slideWidth: shown ? fullWidth : 0
    readonly property alias aiTab: aiPage
    readonly property alias governorTab: governorPage
    // Filled by the platform panels.
    readonly property alias twitchPage: twitchPage
    readonly property alias youtubePage: youtubePage

    Layout.fillHeight: true
    Layout.minimumWidth: 0
    Layout.maximumWidth: 360
    Layout.preferredWidth: slideWidth
    Behavior on slideWidth {
        NumberAnimation { duration: 280; easing.type: Easing.OutCubic }
    }
    opacity: shown ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: 220 }
    }
    // A closed rail takes no room and no input once it has slid away.
    visible: slideWidth > 0.5

    clip: true
    // Drawn straight into the window, not through a layer: with Qt Quick's
    // software renderer on a busy machine a layered rail could keep showing
    // an old picture of itself for good (a button drawn enabled after it
    // went grey, the old title after a sign-out) while the window went on
    // drawing frames. With the preview drawing frames beside it, the window
    // costs the same CPU time without the layer.
    radius: 8
    color: Theme.glass
    border.width: 1
    border.color: Theme.railBorder

    // Keeps its open width and hangs from the right edge, so it slides in
    // and out with the rail instead of being squeezed.
    ColumnLayout {
        id: railColumn
        objectName: "railColumn"
        width: rightRail.fullWidth - 20
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.margins: 10
        spacing: 8

        TabBar {
            id: sideTabs
            Layout.fillWidth: true
            background: null

            SideTabButton {
                index: 0
                modelData: qsTr("AI")
            }
            SideTabButton {
                index: 1
                modelData: qsTr("Governor")
            }
            SideTabButton {
                index: 2
                modelData: qsTr("Twitch")
                live: rightRail.twitchPublish?.publishing ?? false // qmllint disable compiler
            }
            SideTabButton {
                index: 3
                modelData: qsTr("YouTube")
                live: rightRail.youtubePublish?.publishing ?? false // qmllint disable compiler
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: sideTabs.currentIndex

            // The tabs that are no scrolling page of their own scroll as a
            // whole where the rail is too short for them.
            RailFit {
                objectName: "aiFit"
                page: AiTab {
                    id: aiPage
                    ai: rightRail.ai
                    governor: rightRail.governor
                }
            }
            GovernorTab {
                id: governorPage
                objectName: "governorTab"
                ai: rightRail.ai
                governor: rightRail.governor
            }
            RailFit {
                objectName: "twitchFit"
                page: TwitchPanel {
                    id: twitchPage
                    objectName: "twitchPanel"
                    auth: rightRail.twitchAuth
                    publisher: rightRail.twitchPublish
                    chat: rightRail.twitchChat
                    channel: rightRail.twitchChannel
                    governor: rightRail.governor
                }
            }
            RailFit {
                objectName: "youtubeFit"
                page: YouTubePanel {
                    id: youtubePage
                    objectName: "youtubePanel"
                    auth: rightRail.youtubeAuth
                    service: rightRail.youtubeService
                    publisher: rightRail.youtubePublish
                    governor: rightRail.governor
                }
            }
        }
    }
}
