import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The YouTube panel's Setup page: choose an existing broadcast or prepare a
// new one, and save details to the chosen one.
RailPage {
    id: page

    // The panel: its backend objects and its accent.
    required property var panel

    readonly property YouTubeService service: panel ? panel.service : null // qmllint disable compiler
    readonly property bool signedIn: panel ? panel.signedIn : false // qmllint disable compiler
    readonly property bool busy: panel ? panel.serviceBusy : false // qmllint disable compiler
    readonly property bool publishing: panel ? panel.publishing : false // qmllint disable compiler
    readonly property var broadcasts: service && service.broadcasts ? service.broadcasts : [] // qmllint disable compiler

    // The broadcast chosen in the box, kept by id across reloads of the
    // list; until one is chosen (or when it left the list), the first.
    property string chosenBroadcastId: ""
    readonly property string currentBroadcastId: {
        for (let i = 0; i < broadcasts.length; ++i) { // qmllint disable compiler
            if (broadcasts[i] && String(broadcasts[i].id) === chosenBroadcastId)
                return chosenBroadcastId
        }
        return broadcasts.length > 0 && broadcasts[0] ? String(broadcasts[0].id) : ""
    }
    property string privacy: "private"
    property string audience: "choose"
    // Filled once, when the page is made: ten minutes from now.
    readonly property string initialSchedule: Qt.formatDateTime(new Date(Date.now() + 600000), "yyyy-MM-dd HH:mm")

    readonly property bool detailsValid: titleEntry.text.trim() !== "" && descriptionArea.length <= 5000
                                         && audience !== "choose"

    function detailArgs() {
        return {
            title: titleEntry.text,
            description: descriptionArea.text,
            privacy: page.privacy,
            madeForKids: page.audience === "kids" // qmllint disable compiler
        }
    }

    // The schedule as a UTC ISO 8601 time, or "" when the text is not a
    // date and time. The engine's parser takes a zoneless time as local, but
    // also rolls over impossible dates (30 February reads as 1 March): a
    // text that does not come back unchanged is not what the operator meant.
    function scheduleUtc(text) { // qmllint disable compiler
        const when = new Date(String(text).replace(" ", "T"))
        if (isNaN(when.getTime()))
            return "" // qmllint disable compiler
        if (Qt.formatDateTime(when, "yyyy-MM-dd HH:mm") !== text)
            return ""
        return when.toISOString()
    }

    function prepare() {
        const start = scheduleUtc(scheduleEntry.text)
        if (start === "") {
            scheduleEntry.forceActiveFocus()
            return
        }
        const args = detailArgs()
        args.scheduledStartTime = start // qmllint disable compiler
        page.panel.request("prepare", args)
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            font.pixelSize: 15
            text: qsTr("Choose an existing broadcast")
        }
        ActionButton {
            objectName: "loadButton"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("Load my broadcasts")
            enabled: page.signedIn && !page.busy
            onClicked: page.service.refresh()
        }
        PlainComboBox {
            objectName: "broadcastBox"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            entries: page.broadcasts
            entryTextRole: "title"
            chosenId: page.currentBroadcastId
            onPicked: function (id) { page.chosenBroadcastId = id }
        }
        ActionButton {
            objectName: "selectButton"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("Select broadcast")
            enabled: page.signedIn && !page.busy && !page.publishing && page.currentBroadcastId !== ""
            onClicked: page.service.selectBroadcast(page.currentBroadcastId)
        }
        ActionButton {
            objectName: "newDraftButton"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("New draft (keep existing events)")
            // Signed out there is no draft to prepare: the service would
            // answer that it is ready for one.
            enabled: page.signedIn && !page.busy && !page.publishing
            onClicked: page.service.clearSelection()
        }

        Heading {
            font.pixelSize: 15
            text: qsTr("Prepare a new broadcast")
        }
        CopyLabel {
            color: Theme.dim
            text: qsTr("Preparation creates and binds your event. Sending video and making it live are separate actions.")
        }

        CopyLabel {
            text: qsTr("Title")
        }
        Entry {
            id: titleEntry
            objectName: "titleEntry"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentField // qmllint disable compiler
            maximumLength: 100
            placeholderText: qsTr("Give your broadcast a title")
        }
        CopyLabel {
            text: qsTr("Description")
        }
        TextArea {
            id: descriptionArea
            objectName: "descriptionArea"
            Layout.fillWidth: true
            Layout.preferredHeight: 80
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            selectByMouse: true
            color: Theme.text
            placeholderText: qsTr("Tell viewers what to expect")
            placeholderTextColor: Theme.dim
            background: Rectangle {
                radius: 6
                color: Theme.void_
                border.width: 1
                border.color: Theme.sheen
            }
        }
        CopyLabel {
            text: qsTr("Visibility")
        }
        PlainComboBox {
            objectName: "visibilityBox"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            entries: [
                { id: "private", name: qsTr("Private") },
                { id: "unlisted", name: qsTr("Unlisted") },
                { id: "public", name: qsTr("Public") }
            ]
            chosenId: page.privacy
            onPicked: function (id) { page.privacy = id }
        }
        CopyLabel {
            text: qsTr("Scheduled start (your local time)")
        }
        Entry {
            id: scheduleEntry
            objectName: "scheduleEntry"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentField // qmllint disable compiler
            text: page.initialSchedule
            placeholderText: "YYYY-MM-DD HH:mm"
        }
        CopyLabel {
            text: qsTr("Audience")
        }
        PlainComboBox {
            objectName: "audienceBox"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            entries: [
                { id: "choose", name: qsTr("Choose an audience setting") },
                { id: "notKids", name: qsTr("Not made for kids") },
                { id: "kids", name: qsTr("Made for kids") }
            ]
            chosenId: page.audience
            onPicked: function (id) { page.audience = id }
        }
        ActionButton {
            objectName: "prepareButton"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("Prepare broadcast")
            enabled: page.signedIn && !page.busy && !page.publishing && page.detailsValid
            onClicked: page.prepare()
        }
        ActionButton {
            objectName: "saveButton"
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("Save details to selected broadcast")
            enabled: page.signedIn && !page.busy && page.panel.broadcastId !== "" && page.detailsValid // qmllint disable compiler
            onClicked: page.panel.request("update", page.detailArgs())
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("Your Google account needs an eligible YouTube channel with live streaming enabled. Drafts remain in YouTube Studio if preparation is interrupted.")
        }
        LinkButton {
            objectName: "studioButton"
            allowedHosts: page.panel.youtubeHosts // qmllint disable compiler
            focusBorderColor: page.panel.accent // qmllint disable compiler
            restBorderColor: page.panel.accentRest // qmllint disable compiler
            text: qsTr("Open YouTube Studio")
            url: "https://studio.youtube.com/"
        }
    }
}
