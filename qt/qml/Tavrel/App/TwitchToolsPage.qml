import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The Twitch panel's tools: markers and clips, chat modes, announcements,
// raids and the sign-in's permissions.
RailPage {
    id: page

    required property TwitchAuth auth
    required property TwitchChannel channel

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool busy: channel ? channel.busy : false
    readonly property string clipUrl: channel ? channel.clipUrl : ""
    readonly property var chatSettings: channel && channel.chatSettings ? channel.chatSettings : ({}) // qmllint disable compiler
    readonly property string raidLogin: raidEntry.text.trim()

    // `grantedScopes` announces every change of what `hasScope` answers (the
    // channel linked to its sign-in, a sign-in, other scopes): reading it
    // here makes each enabled state that calls this follow them.
    function has(scope) { // qmllint disable compiler
        return page.channel !== null && page.channel.grantedScopes.length > 0 && page.channel.hasScope(scope) // qmllint disable compiler
    }
    function request(operation, args) { // qmllint disable compiler
        if (page.channel)
            page.channel.requestAction(operation, args)
    }

    // A chat-mode switch: shows the service's value for its key; a click asks
    // for the opposite, and the switch shows the service's answer.
    component ModeSwitch: Switch {
        id: modeSwitch
        required property string key
        property var settings: ({})
        readonly property bool serviceValue: settings[key] === true
        signal flip(string key, bool value)
        objectName: "mode_" + key
        Layout.fillWidth: true
        checked: serviceValue
        onToggled: {
            modeSwitch.flip(key, !serviceValue)
            checked = Qt.binding(function () { return modeSwitch.serviceValue }) // qmllint disable compiler
        }
        contentItem: Text {
            leftPadding: modeSwitch.indicator.width + modeSwitch.spacing
            text: modeSwitch.text
            font: modeSwitch.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: Theme.text
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            text: qsTr("Highlights")
        }
        Entry {
            id: markerEntry
            objectName: "markerEntry"
            maximumLength: 140
            placeholderText: qsTr("Marker description (optional)")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            ActionButton {
                objectName: "markerButton"
                text: qsTr("Add stream marker")
                enabled: page.has("channel:manage:broadcast") && !page.busy
                onClicked: page.request("marker", { "description": markerEntry.text })
            }
            ActionButton {
                objectName: "clipButton"
                text: qsTr("Create clip")
                enabled: page.has("clips:edit") && !page.busy
                onClicked: page.request("clip", {})
            }
            LinkButton {
                objectName: "clipEditorLink"
                text: qsTr("Open clip editor")
                visible: page.clipUrl !== ""
                allowedHosts: ["clips.twitch.tv"]
                url: page.clipUrl
            }
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("Markers require a live stream with VOD storage. Clips depend on channel eligibility and clip settings.")
        }

        Heading {
            text: qsTr("Chat controls")
        }
        CopyLabel {
            objectName: "chatScopeNote"
            color: Theme.neon
            visible: page.signedIn && !page.has("moderator:manage:chat_settings")
            text: qsTr("Reconnect Twitch to grant chat management permissions.")
        }
        ModeSwitch {
            key: "slow_mode"
            text: qsTr("Slow mode")
            settings: page.chatSettings
            enabled: page.has("moderator:manage:chat_settings") && !page.busy
            onFlip: function (key, value) {
                const args = {}
                args[key] = value
                page.request("chatSettings", args)
            }
        }
        ModeSwitch {
            key: "follower_mode"
            text: qsTr("Followers only")
            settings: page.chatSettings
            enabled: page.has("moderator:manage:chat_settings") && !page.busy
            onFlip: function (key, value) {
                const args = {}
                args[key] = value
                page.request("chatSettings", args)
            }
        }
        ModeSwitch {
            key: "subscriber_mode"
            text: qsTr("Subscribers only")
            settings: page.chatSettings
            enabled: page.has("moderator:manage:chat_settings") && !page.busy
            onFlip: function (key, value) {
                const args = {}
                args[key] = value
                page.request("chatSettings", args)
            }
        }
        ModeSwitch {
            key: "emote_mode"
            text: qsTr("Emotes only")
            settings: page.chatSettings
            enabled: page.has("moderator:manage:chat_settings") && !page.busy
            onFlip: function (key, value) {
                const args = {}
                args[key] = value
                page.request("chatSettings", args)
            }
        }
        ModeSwitch {
            key: "unique_chat_mode"
            text: qsTr("Unique messages")
            settings: page.chatSettings
            enabled: page.has("moderator:manage:chat_settings") && !page.busy
            onFlip: function (key, value) {
                const args = {}
                args[key] = value
                page.request("chatSettings", args)
            }
        }
        Entry {
            id: announcementEntry
            objectName: "announcementEntry"
            maximumLength: 500
            placeholderText: qsTr("Announcement to your chat")
        }
        ActionButton {
            objectName: "announceButton"
            text: qsTr("Post announcement")
            enabled: page.has("moderator:manage:announcements") && !page.busy && announcementEntry.text.trim() !== ""
            onClicked: page.request("announcement", { "message": announcementEntry.text })
        }

        Heading {
            text: qsTr("Raid another creator")
        }
        Entry {
            id: raidEntry
            objectName: "raidEntry"
            maximumLength: 25
            placeholderText: qsTr("Target channel login")
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("Starting a raid sends your audience to this channel after Twitch's countdown.")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            ActionButton {
                objectName: "reviewRaidButton"
                text: qsTr("Review raid")
                enabled: page.has("channel:manage:raids") && !page.busy && page.raidLogin !== ""
                onClicked: raidDialog.open()
            }
            ActionButton {
                objectName: "cancelRaidButton"
                text: qsTr("Cancel pending raid")
                enabled: page.has("channel:manage:raids") && !page.busy
                onClicked: page.request("cancelRaid", {})
            }
        }

        Heading {
            text: qsTr("Account permissions")
        }
        CopyLabel {
            objectName: "permissionsText"
            color: Theme.dim
            font.pixelSize: 12
            text: page.signedIn && page.auth ? Array.from(page.auth.scopes).join("\n")
                                             : qsTr("Sign in to see granted permissions.")
        }
        ActionButton {
            objectName: "checkSessionButton"
            text: qsTr("Check session")
            enabled: page.signedIn
            onClicked: {
                if (page.auth)
                    page.auth.validateNow()
            }
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("New permissions require signing out and connecting again. Rewards, ads and schedule management are available in your Creator dashboard.")
        }
    }

    ConfirmDialog {
        id: raidDialog
        objectName: "raidDialog"
        title: qsTr("Start raid?")
        body: qsTr("Send viewers to ") + page.raidLogin + qsTr(" after Twitch's countdown?")
        onAccepted: page.request("raid", { "login": page.raidLogin })
    }
}
