import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The YouTube panel's Broadcast page: the chosen broadcast, the feed's
// audio, sending and transitions, and the ingest's health.
RailPage {
    id: page

    // The panel: its backend objects and its accent.
    required property var panel

    readonly property YouTubeService service: panel ? panel.service : null // qmllint disable compiler
    readonly property YouTubePublish publisher: panel ? panel.publisher : null // qmllint disable compiler
    readonly property bool signedIn: panel ? panel.signedIn : false // qmllint disable compiler
    readonly property bool busy: panel ? panel.serviceBusy : false // qmllint disable compiler
    readonly property bool publishing: panel ? panel.publishing : false // qmllint disable compiler
    readonly property var broadcast: panel ? panel.broadcast : ({}) // qmllint disable compiler
    readonly property var health: panel ? panel.health : ({}) // qmllint disable compiler
    readonly property var healthStatus: health.healthStatus ? health.healthStatus : ({}) // qmllint disable compiler
    readonly property var issues: healthStatus.configurationIssues ? healthStatus.configurationIssues : [] // qmllint disable compiler
    readonly property bool microphoneOn: publisher ? publisher.microphoneEnabled : false

    // The publisher builds its device list afresh on every read and
    // announces a change on every packet while feeding: the list is read
    // when the page is made, when the feed ends and when the box opens.
    // Entries carry a key of their own: the default device's id is empty.
    property var microphoneEntries: []
    function readMicrophones() {
        const list = page.publisher ? page.publisher.microphones : []
        const entries = []
        for (let i = 0; list && i < list.length; ++i) { // qmllint disable compiler
            const id = list[i].id === undefined || list[i].id === null ? "" : String(list[i].id)
            entries.push({ key: "mic:" + id, id: id, name: list[i].name })
        }
        page.microphoneEntries = entries
    }
    readonly property string microphoneKey: "mic:" + (publisher ? publisher.microphoneId : "")

    function text(value) { // qmllint disable compiler
        return value === undefined || value === null || value === "" ? "-" : String(value) // qmllint disable compiler
    }

    Component.onCompleted: readMicrophones()
    onPublishingChanged: {
        if (!publishing)
            readMicrophones()
    }
    onPublisherChanged: readMicrophones()

    // Inline components and delegates take the palette from the singleton:
    // the page's own properties are out of their reach.
    component AccentButton: ActionButton {
        focusBorderColor: Theme.youtube
        restBorderColor: Qt.rgba(Theme.youtube.r, Theme.youtube.g, Theme.youtube.b, 0.45)
    }
    // The style's own track is light when off and dark when on: on this
    // dark ground that reads backwards, so the track is drawn here, lit in
    // the accent when on.
    component AudioSwitch: Switch {
        id: control
        Layout.fillWidth: true
        indicator: Rectangle {
            implicitWidth: 34
            implicitHeight: 18
            x: control.leftPadding
            y: (control.height - height) / 2
            radius: 9
            color: control.checked ? Theme.youtube : Theme.void_
            border.color: control.checked ? Theme.youtube : Theme.dim
            opacity: control.enabled ? 1 : 0.45

            Rectangle {
                width: 14
                height: 14
                radius: 7
                y: 2
                x: control.checked ? parent.width - width - 2 : 2
                color: control.checked ? Theme.white : Theme.dim
            }
        }
        contentItem: Text {
            leftPadding: control.indicator.width + control.spacing
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: Theme.text
            opacity: control.enabled ? 1 : 0.45
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            objectName: "broadcastHeading"
            font.pixelSize: 15
            text: page.panel && page.panel.broadcastId !== "" ? page.panel.broadcastTitle // qmllint disable compiler
                                                              : qsTr("No broadcast selected")
        }
        CopyLabel {
            objectName: "stateLine"
            text: qsTr("Visibility: ") + page.text(page.broadcast.privacyStatus) + qsTr("  |  State: ") // qmllint disable compiler
                  + page.text(page.broadcast.lifeCycleStatus)
        }

        Heading {
            font.pixelSize: 15
            text: qsTr("Audio sources")
        }
        CopyLabel {
            color: Theme.dim
            text: qsTr("Choose audio before starting. With both sources off, the feed contains a silent AAC track.")
        }
        AudioSwitch {
            id: microphoneSwitch
            objectName: "microphoneSwitch"
            text: qsTr("Include microphone")
            enabled: !page.publishing
            checked: page.microphoneOn
            onToggled: {
                if (page.publisher)
                    page.publisher.microphoneEnabled = checked
                // The switch shows the publisher's state, not its own.
                checked = Qt.binding(function () { return page.microphoneOn }) // qmllint disable compiler
            }
        }
        PlainComboBox {
            id: microphoneBox
            objectName: "microphoneBox"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            enabled: !page.publishing && page.microphoneOn
            entries: page.microphoneEntries
            idRole: "key"
            chosenId: page.microphoneKey
            onPicked: function (key) {
                for (const entry of page.microphoneEntries) {
                    if (entry.key === key && page.publisher)
                        page.publisher.microphoneId = entry.id
                }
            }
            Connections {
                target: microphoneBox.popup
                function onAboutToShow() { page.readMicrophones() }
            }
        }
        AudioSwitch {
            objectName: "desktopAudioSwitch"
            text: qsTr("Include desktop audio")
            enabled: !page.publishing
            checked: page.publisher ? page.publisher.desktopAudioEnabled : false
            onToggled: {
                if (page.publisher)
                    page.publisher.desktopAudioEnabled = checked
                checked = Qt.binding(function () { return page.publisher ? page.publisher.desktopAudioEnabled : false }) // qmllint disable compiler
            }
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("Desktop audio uses the monitor of the default output device. Microphone monitoring may cause echo if also captured from speakers.")
        }
        // The style's bar draws its empty track in a light colour: at silence
        // it read as a full bar. The track here is dark, the fill the accent.
        ProgressBar {
            id: peakBar
            objectName: "peakBar"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: page.publisher ? page.publisher.audioPeak : 0
            Accessible.name: qsTr("Audio peak level")
            background: Rectangle {
                implicitWidth: 200
                implicitHeight: 8
                radius: 4
                color: Theme.void_
                border.width: 1
                border.color: Theme.sheen
            }
            contentItem: Item {
                implicitHeight: 8
                Rectangle {
                    objectName: "peakFill"
                    width: peakBar.visualPosition * parent.width
                    height: parent.height
                    radius: 4
                    visible: width >= 1
                    color: page.panel ? page.panel.accent : Theme.youtube // qmllint disable compiler
                }
            }
        }

        Heading {
            font.pixelSize: 15
            text: qsTr("Broadcast controls")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6

            AccentButton {
                objectName: "sendButton"
                text: page.publishing ? qsTr("Stop sending") : qsTr("Start sending")
                enabled: page.signedIn && (page.publishing || (page.panel && page.panel.prepared)) // qmllint disable compiler
                onClicked: {
                    if (page.panel.governor) // qmllint disable compiler
                        page.panel.governor.operatorAction(page.publishing ? "StopPublish" : "StartPublish", 0,
                                                           "youtube")
                }
            }
            AccentButton {
                objectName: "healthButton"
                text: qsTr("Refresh health")
                enabled: page.signedIn && !page.busy && page.panel.prepared // qmllint disable compiler
                onClicked: page.service.refreshHealth()
            }
            AccentButton {
                objectName: "previewButton"
                text: qsTr("Start preview")
                enabled: !page.busy && page.panel.ingestActive // qmllint disable compiler
                onClicked: page.panel.request("transition", { state: "testing" })
            }
            AccentButton {
                objectName: "goLiveButton"
                text: qsTr("Go live on YouTube")
                enabled: !page.busy && page.panel.ingestActive // qmllint disable compiler
                onClicked: page.panel.confirmTransition("live")
            }
            AccentButton {
                objectName: "completeButton"
                text: qsTr("Complete broadcast")
                enabled: !page.busy && page.panel.broadcastId !== "" // qmllint disable compiler
                onClicked: page.panel.confirmTransition("complete")
            }
        }
        CopyLabel {
            color: Theme.dim
            text: qsTr("Sending is separate from going live. For a new event, start preview, refresh until testing, then go live. Stopping the feed does not complete the YouTube event.")
        }

        Heading {
            font.pixelSize: 15
            text: qsTr("Stream health")
        }
        CopyLabel {
            objectName: "ingestLine"
            text: qsTr("Ingest: ") + (page.health.streamStatus ? String(page.health.streamStatus) : qsTr("Not checked")) // qmllint disable compiler
        }
        CopyLabel {
            objectName: "healthLine"
            text: qsTr("Health: ") + (page.healthStatus.status ? String(page.healthStatus.status) : qsTr("Not checked")) // qmllint disable compiler
        }
        Repeater {
            objectName: "issueLines"
            model: page.issues
            CopyLabel {
                required property var modelData
                color: Theme.youtubeIssue
                text: modelData && modelData.description ? String(modelData.description) // qmllint disable compiler
                                                         : (modelData && modelData.reason ? String(modelData.reason) : "")
            }
        }
        CopyLabel {
            objectName: "trafficLine"
            text: (page.publisher ? page.publisher.packetsSent : 0) + qsTr(" video packets  |  ")
                  + (page.publisher ? page.publisher.megabytesSent : 0).toFixed(1) + qsTr(" MB video sent")
        }
        LinkButton {
            objectName: "openBroadcastButton"
            focusBorderColor: page.panel ? page.panel.accent : "white" // qmllint disable compiler
            restBorderColor: page.panel ? page.panel.accentRest : "gray" // qmllint disable compiler
            allowedHosts: page.panel ? page.panel.youtubeHosts : [] // qmllint disable compiler
            text: qsTr("Open broadcast")
            url: page.broadcast.watchUrl ? String(page.broadcast.watchUrl) : "" // qmllint disable compiler
            enabled: url !== ""
        }
    }
}
