import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The YouTube panel's Setup page: choose an existing broadcast or prepare a
// new one, and save details to the chosen one.
RailPage {
    id: page

    required property var theme
    // The panel: its backend objects and its accent.
    required property var panel

    readonly property var service: panel ? panel.service : null
    readonly property bool signedIn: panel ? panel.signedIn : false
    readonly property bool busy: panel ? panel.serviceBusy : false
    readonly property bool publishing: panel ? panel.publishing : false
    readonly property var broadcasts: service && service.broadcasts ? service.broadcasts : []

    // The broadcast chosen in the box, kept by id across reloads of the
    // list; until one is chosen (or when it left the list), the first.
    property string chosenBroadcastId: ""
    readonly property string currentBroadcastId: {
        for (let i = 0; i < broadcasts.length; ++i) {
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
            madeForKids: page.audience === "kids"
        }
    }

    // The schedule as a UTC ISO 8601 time, or "" when the text is not a
    // date and time. The engine's parser takes a zoneless time as local, but
    // also rolls over impossible dates (30 February reads as 1 March): a
    // text that does not come back unchanged is not what the operator meant.
    function scheduleUtc(text) {
        const when = new Date(String(text).replace(" ", "T"))
        if (isNaN(when.getTime()))
            return ""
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
        args.scheduledStartTime = start
        page.panel.request("prepare", args)
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            theme: page.theme
            font.pixelSize: 15
            text: qsTr("Choose an existing broadcast")
        }
        ActionButton {
            objectName: "loadButton"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("Load my broadcasts")
            enabled: page.signedIn && !page.busy
            onClicked: page.service.refresh()
        }
        PlainComboBox {
            objectName: "broadcastBox"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            entries: page.broadcasts
            entryTextRole: "title"
            chosenId: page.currentBroadcastId
            onPicked: function (id) { page.chosenBroadcastId = id }
        }
        ActionButton {
            objectName: "selectButton"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("Select broadcast")
            enabled: page.signedIn && !page.busy && !page.publishing && page.currentBroadcastId !== ""
            onClicked: page.service.selectBroadcast(page.currentBroadcastId)
        }
        ActionButton {
            objectName: "newDraftButton"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("New draft (keep existing events)")
            enabled: !page.busy && !page.publishing
            onClicked: page.service.clearSelection()
        }

        Heading {
            theme: page.theme
            font.pixelSize: 15
            text: qsTr("Prepare a new broadcast")
        }
        CopyLabel {
            theme: page.theme
            color: page.theme ? page.theme.dim : "gray"
            text: qsTr("Preparation creates and binds your event. Sending video and making it live are separate actions.")
        }

        CopyLabel {
            theme: page.theme
            text: qsTr("Title")
        }
        Entry {
            id: titleEntry
            objectName: "titleEntry"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentField
            maximumLength: 100
            placeholderText: qsTr("Give your broadcast a title")
        }
        CopyLabel {
            theme: page.theme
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
            color: page.theme ? page.theme.text : "white"
            placeholderText: qsTr("Tell viewers what to expect")
            placeholderTextColor: page.theme ? page.theme.dim : "gray"
            background: Rectangle {
                radius: 6
                color: page.theme ? page.theme.void_ : "black"
                border.width: 1
                border.color: page.theme ? page.theme.sheen : "gray"
            }
        }
        CopyLabel {
            theme: page.theme
            text: qsTr("Visibility")
        }
        PlainComboBox {
            objectName: "visibilityBox"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            entries: [
                { id: "private", name: qsTr("Private") },
                { id: "unlisted", name: qsTr("Unlisted") },
                { id: "public", name: qsTr("Public") }
            ]
            chosenId: page.privacy
            onPicked: function (id) { page.privacy = id }
        }
        CopyLabel {
            theme: page.theme
            text: qsTr("Scheduled start (your local time)")
        }
        Entry {
            id: scheduleEntry
            objectName: "scheduleEntry"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentField
            text: page.initialSchedule
            placeholderText: "YYYY-MM-DD HH:mm"
        }
        CopyLabel {
            theme: page.theme
            text: qsTr("Audience")
        }
        PlainComboBox {
            objectName: "audienceBox"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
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
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("Prepare broadcast")
            enabled: page.signedIn && !page.busy && !page.publishing && page.detailsValid
            onClicked: page.prepare()
        }
        ActionButton {
            objectName: "saveButton"
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("Save details to selected broadcast")
            enabled: page.signedIn && !page.busy && page.panel.broadcastId !== "" && page.detailsValid
            onClicked: page.panel.request("update", page.detailArgs())
        }
        CopyLabel {
            theme: page.theme
            color: page.theme ? page.theme.dim : "gray"
            font.pixelSize: 12
            text: qsTr("Your Google account needs an eligible YouTube channel with live streaming enabled. Drafts remain in YouTube Studio if preparation is interrupted.")
        }
        LinkButton {
            objectName: "studioButton"
            allowedHosts: page.panel.youtubeHosts
            theme: page.theme
            focusBorderColor: page.panel.accent
            restBorderColor: page.panel.accentRest
            text: qsTr("Open YouTube Studio")
            url: "https://studio.youtube.com/"
        }
    }
}
