import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The Twitch panel's broadcast overview, title and category, and links to
// Twitch's own pages.
RailPage {
    id: page

    required property var theme
    required property TwitchAuth auth
    required property TwitchPublish publisher
    required property TwitchChannel channel
    // The panel, for the state it keeps (selectedGame).
    required property var panel

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool busy: channel ? channel.busy : false
    readonly property var stream: channel && channel.stream ? channel.stream : ({})
    readonly property var info: channel && channel.channel ? channel.channel : ({})
    readonly property string channelTitle: info.title ? String(info.title) : ""
    readonly property string login: auth ? auth.login : ""
    // A start time that does not parse counts as unknown.
    readonly property var startedAt: {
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
    function has(scope) {
        return page.channel !== null && page.channel.grantedScopes.length > 0 && page.channel.hasScope(scope)
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            theme: page.theme
            text: qsTr("Broadcast overview")
        }
        CopyLabel {
            objectName: "liveLine"
            theme: page.theme
            font.pixelSize: 16
            font.bold: true
            text: Object.keys(page.stream).length > 0
                  ? qsTr("LIVE  |  ") + (page.stream.viewer_count === undefined ? 0 : page.stream.viewer_count)
                    + qsTr(" viewers")
                  : qsTr("Offline on Twitch")
        }
        CopyLabel {
            objectName: "startLine"
            theme: page.theme
            color: page.theme ? page.theme.dim : "gray"
            text: page.startedAt ? qsTr("Started: ") + page.startedAt.toLocaleString(Qt.locale(), Locale.ShortFormat)
                                 : qsTr("Refresh retrieves Twitch's current broadcast state.")
        }
        CopyLabel {
            objectName: "ingestLine"
            theme: page.theme
            text: qsTr("Ingest: ") + (page.publisher && page.publisher.ingestName !== ""
                                      ? page.publisher.ingestName : qsTr("Not selected"))
        }
        CopyLabel {
            objectName: "trafficLine"
            theme: page.theme
            text: (page.publisher ? page.publisher.packetsSent : 0) + qsTr(" packets  |  ")
                  + (page.publisher ? page.publisher.megabytesSent : 0).toFixed(1) + qsTr(" MB sent")
        }

        Heading {
            theme: page.theme
            text: qsTr("Channel information")
        }
        CopyLabel {
            objectName: "titleLine"
            theme: page.theme
            text: page.channelTitle !== "" ? page.channelTitle : qsTr("No channel information loaded")
        }
        CopyLabel {
            objectName: "categoryLine"
            theme: page.theme
            color: page.theme ? page.theme.dim : "gray"
            text: page.info.game_name ? String(page.info.game_name) : qsTr("No category loaded")
        }
        CopyLabel {
            theme: page.theme
            text: qsTr("Stream title")
        }
        Entry {
            id: titleEntry
            objectName: "titleEntry"
            theme: page.theme
            maximumLength: 140
            placeholderText: qsTr("Enter your next stream title")
        }
        ActionButton {
            objectName: "useTitleButton"
            theme: page.theme
            text: qsTr("Use current title")
            enabled: page.channelTitle !== ""
            onClicked: titleEntry.text = page.channelTitle
        }
        CopyLabel {
            theme: page.theme
            text: qsTr("Category")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Entry {
                id: searchEntry
                objectName: "searchEntry"
                theme: page.theme
                maximumLength: 100
                placeholderText: qsTr("Search Twitch categories")
                onAccepted: {
                    if (page.channel)
                        page.channel.searchCategories(text)
                }
            }
            ActionButton {
                objectName: "searchButton"
                theme: page.theme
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
            theme: page.theme
            entries: page.channel ? page.channel.categories : []
            entryTextRole: "name"
            chosenId: page.panel ? page.panel.selectedGame : ""
            placeholder: qsTr("Keep current category")
            onPicked: function (id) {
                if (page.panel)
                    page.panel.selectedGame = id
            }
        }
        ActionButton {
            objectName: "saveChannelButton"
            theme: page.theme
            text: qsTr("Save title / category")
            enabled: page.has("channel:manage:broadcast") && !page.busy && titleEntry.text.trim() !== ""
            onClicked: page.channel.requestAction("channel", {
                                                      "title": titleEntry.text,
                                                      "game_id": page.panel ? page.panel.selectedGame : ""
                                                  })
        }
        CopyLabel {
            objectName: "broadcastScopeNote"
            theme: page.theme
            color: page.theme ? page.theme.neon : "white"
            visible: page.signedIn && !page.has("channel:manage:broadcast")
            text: qsTr("Reconnect to grant channel editing permissions.")
        }

        Heading {
            theme: page.theme
            text: qsTr("Open in Twitch")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            LinkButton {
                objectName: "channelLink"
                theme: page.theme
                text: qsTr("Your channel")
                enabled: page.signedIn
                allowedHosts: page.twitchHosts
                url: "https://www.twitch.tv/" + encodeURIComponent(page.login)
            }
            LinkButton {
                objectName: "dashboardLink"
                theme: page.theme
                text: qsTr("Creator dashboard")
                enabled: page.signedIn
                allowedHosts: page.twitchHosts
                url: "https://dashboard.twitch.tv/u/" + encodeURIComponent(page.login) + "/stream-manager"
            }
            LinkButton {
                objectName: "inspectorLink"
                theme: page.theme
                text: qsTr("Stream inspector")
                allowedHosts: page.twitchHosts
                url: "https://inspector.twitch.tv/"
            }
        }
    }
}
