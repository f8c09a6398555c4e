import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The Twitch panel's broadcast overview, title and category, and links to
// Twitch's own pages.
RailPage {
    id: page

    required property TwitchAuth auth
    required property TwitchPublish publisher
    required property TwitchChannel channel
    // The panel, for the state it keeps (selectedGame).
    required property var panel

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool busy: channel ? channel.busy : false
    readonly property var stream: channel && channel.stream ? channel.stream : ({}) // qmllint disable compiler
    readonly property var info: channel && channel.channel ? channel.channel : ({}) // qmllint disable compiler
    readonly property string channelTitle: info.title ? String(info.title) : "" // qmllint disable compiler
    readonly property string login: auth ? auth.login : ""
    // A start time that does not parse counts as unknown.
    readonly property var startedAt: { // qmllint disable compiler
        const text = page.stream.started_at
        if (!text)
            return null
        const when = new Date(String(text))
        return isNaN(when.getTime()) ? null : when
    }
    readonly property var twitchHosts: ["www.twitch.tv", "dashboard.twitch.tv", "inspector.twitch.tv"]

    // `grantedScopes` announces every change of what `hasScope` answers (the
    // channel linked to its sign-in, a sign-in, other scopes): reading it
    // here makes each enabled state that calls this follow them.
    function has(scope) { // qmllint disable compiler
        return page.channel !== null && page.channel.grantedScopes.length > 0 && page.channel.hasScope(scope) // qmllint disable compiler
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            text: qsTr("Broadcast overview")
        }
        CopyLabel {
            objectName: "liveLine"
            font.pixelSize: 16
            font.bold: true
            text: Object.keys(page.stream).length > 0
                  ? qsTr("LIVE  |  ") + (page.stream.viewer_count === undefined ? 0 : page.stream.viewer_count) // qmllint disable compiler
                    + qsTr(" viewers")
                  : qsTr("Offline on Twitch")
        }
        CopyLabel {
            objectName: "startLine"
            color: Theme.dim
            text: page.startedAt ? qsTr("Started: ") + page.startedAt.toLocaleString(Qt.locale(), Locale.ShortFormat) // qmllint disable compiler
                                 : qsTr("Refresh retrieves Twitch's current broadcast state.")
        }
        CopyLabel {
            objectName: "ingestLine"
            text: qsTr("Ingest: ") + (page.publisher && page.publisher.ingestName !== ""
                                      ? page.publisher.ingestName : qsTr("Not selected"))
        }
        CopyLabel {
            objectName: "trafficLine"
            text: (page.publisher ? page.publisher.packetsSent : 0) + qsTr(" packets  |  ")
                  + (page.publisher ? page.publisher.megabytesSent : 0).toFixed(1) + qsTr(" MB sent")
        }

        Heading {
            text: qsTr("Channel information")
        }
        CopyLabel {
            objectName: "titleLine"
            text: page.channelTitle !== "" ? page.channelTitle : qsTr("No channel information loaded")
        }
        CopyLabel {
            objectName: "categoryLine"
            color: Theme.dim
            text: page.info.game_name ? String(page.info.game_name) : qsTr("No category loaded") // qmllint disable compiler
        }
        CopyLabel {
            text: qsTr("Stream title")
        }
        Entry {
            id: titleEntry
            objectName: "titleEntry"
            maximumLength: 140
            placeholderText: qsTr("Enter your next stream title")
        }
        ActionButton {
            objectName: "useTitleButton"
            text: qsTr("Use current title")
            enabled: page.channelTitle !== ""
            onClicked: titleEntry.text = page.channelTitle
        }
        CopyLabel {
            text: qsTr("Category")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Entry {
                id: searchEntry
                objectName: "searchEntry"
                maximumLength: 100
                placeholderText: qsTr("Search Twitch categories")
                onAccepted: {
                    if (page.channel)
                        page.channel.searchCategories(text)
                }
            }
            ActionButton {
                objectName: "searchButton"
                text: qsTr("Search")
                enabled: page.signedIn && !page.busy && searchEntry.text.length >= 2
                onClicked: {
                    if (page.channel)
                        page.channel.searchCategories(searchEntry.text)
                }
            }
        }
        PlainComboBox {
            objectName: "categoryBox"
            entries: page.channel ? page.channel.categories : []
            entryTextRole: "name"
            chosenId: page.panel ? page.panel.selectedGame : "" // qmllint disable compiler
            placeholder: qsTr("Keep current category")
            onPicked: function (id) {
                if (page.panel)
                    page.panel.selectedGame = id
            }
        }
        ActionButton {
            objectName: "saveChannelButton"
            text: qsTr("Save title / category")
            enabled: page.has("channel:manage:broadcast") && !page.busy && titleEntry.text.trim() !== ""
            onClicked: page.channel.requestAction("channel", {
                                                      "title": titleEntry.text,
                                                      "game_id": page.panel ? page.panel.selectedGame : "" // qmllint disable compiler
                                                  })
        }
        CopyLabel {
            objectName: "broadcastScopeNote"
            color: Theme.neon
            visible: page.signedIn && !page.has("channel:manage:broadcast")
            text: qsTr("Reconnect to grant channel editing permissions.")
        }

        Heading {
            text: qsTr("Open in Twitch")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            LinkButton {
                objectName: "channelLink"
                text: qsTr("Your channel")
                enabled: page.signedIn
                allowedHosts: page.twitchHosts
                url: "https://www.twitch.tv/" + encodeURIComponent(page.login)
            }
            LinkButton {
                objectName: "dashboardLink"
                text: qsTr("Creator dashboard")
                enabled: page.signedIn
                allowedHosts: page.twitchHosts
                url: "https://dashboard.twitch.tv/u/" + encodeURIComponent(page.login) + "/stream-manager"
            }
            LinkButton {
                objectName: "inspectorLink"
                text: qsTr("Stream inspector")
                allowedHosts: page.twitchHosts
                url: "https://inspector.twitch.tv/"
            }
        }
    }
}
