import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend
import "LocaleNumbers.js" as LocaleNumbers

// The Twitch panel's polls and predictions: start one, follow the latest,
// end, lock, refund or resolve it.
RailPage {
    id: page

    required property TwitchAuth auth
    required property TwitchChannel channel

    readonly property bool signedIn: auth ? auth.signedIn : false
    readonly property bool busy: channel ? channel.busy : false
    readonly property bool isPoll: kindBox.chosenId !== "prediction"
    readonly property var poll: channel && channel.poll ? channel.poll : ({}) // qmllint disable compiler
    readonly property var prediction: channel && channel.prediction ? channel.prediction : ({}) // qmllint disable compiler
    readonly property string pollStatus: poll.status ? String(poll.status) : "" // qmllint disable compiler
    readonly property string predictionStatus: prediction.status ? String(prediction.status) : "" // qmllint disable compiler
    readonly property var outcomes: Array.isArray(prediction.outcomes) ? prediction.outcomes : [] // qmllint disable compiler
    // The outcome chosen in the winner box, by id; none at start.
    property string winnerId: ""
    readonly property bool hasWinner: winnerBox.chosenIndex >= 0
    readonly property int minDuration: isPoll ? 15 : 1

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
    // One choice a line, trimmed, empty lines dropped; the service checks the rest.
    function choices() {
        return choicesArea.text.split(/\r\n|\r|\n/).map(function (s) { return s.trim() }) // qmllint disable compiler
                                                  .filter(function (s) { return s !== "" })
    }
    // The number box's value with a number typed but not yet committed.
    function duration() {
        const typed = LocaleNumbers.parse(durationBox.locale, durationBox.contentItem.text) // qmllint disable compiler type
        // Not a number: the committed value stands.
        const value = isNaN(typed) ? durationBox.value : Math.round(typed)
        return Math.max(durationBox.from, Math.min(durationBox.to, value))
    }
    function headline(item, none) { // qmllint disable compiler
        const title = item.title ? String(item.title) : none // qmllint disable compiler
        return item.status ? title + " - " + String(item.status) : title
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 10

        Heading {
            text: qsTr("Polls & predictions")
        }
        CopyLabel {
            color: Theme.dim
            font.pixelSize: 12
            text: qsTr("Requires an eligible Twitch account and the corresponding permissions. Creating a question starts it immediately.")
        }
        ActionButton {
            objectName: "loadActivityButton"
            text: qsTr("Load latest activity")
            enabled: page.signedIn && !page.busy
            onClicked: {
                if (page.channel)
                    page.channel.refreshEngagement()
            }
        }
        PlainComboBox {
            id: kindBox
            objectName: "kindBox"
            entries: [{ id: "poll", name: qsTr("Poll") }, { id: "prediction", name: qsTr("Prediction") }]
            chosenId: "poll"
            onPicked: function (id) {
                if (id !== kindBox.chosenId)
                    choicesArea.clear()
                kindBox.chosenId = id
            }
        }
        CopyLabel {
            text: qsTr("Question")
        }
        Entry {
            id: questionEntry
            objectName: "questionEntry"
            maximumLength: 60
            placeholderText: qsTr("What should the community decide?")
        }
        CopyLabel {
            text: qsTr("Choices (one per line, 25 characters each)")
        }
        TextArea {
            id: choicesArea
            objectName: "choicesArea"
            Layout.fillWidth: true
            Layout.preferredHeight: 100
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            selectByMouse: true
            color: Theme.text
            placeholderText: qsTr("Option one") + "\n" + qsTr("Option two")
            placeholderTextColor: Theme.dim
            background: Rectangle {
                radius: 6
                color: Theme.void_
                border.width: 1
                border.color: choicesArea.activeFocus ? Theme.neon : Theme.sheen
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            CopyLabel {
                text: qsTr("Voting window (seconds)")
            }
            SpinBox {
                id: durationBox
                objectName: "durationBox"
                editable: true
                from: page.minDuration
                to: 1800
                value: 60
                // A lower bound raised by the kind box raises the value with it.
                onFromChanged: {
                    if (value < from)
                        value = from
                }
                // Dark like the entries around it: the number in `text` on
                // `void_`, the steppers on `sheen`, not the style's white.
                palette.text: Theme.text
                palette.button: Theme.sheen
                palette.buttonText: Theme.text
                palette.mid: Theme.edge
                palette.highlight: Theme.neon
                palette.highlightedText: Theme.void_
                background: Rectangle {
                    implicitWidth: 140
                    implicitHeight: 36
                    radius: 6
                    color: Theme.void_
                    border.width: 1
                    border.color: durationBox.activeFocus ? Theme.neon : Theme.sheen
                }
            }
        }
        ActionButton {
            objectName: "startVoteButton"
            text: page.isPoll ? qsTr("Start poll now") : qsTr("Start prediction now")
            enabled: !page.busy && questionEntry.text.trim() !== ""
                     && page.has(page.isPoll ? "channel:manage:polls" : "channel:manage:predictions")
            onClicked: {
                durationBox.value = page.duration()
                page.request(page.isPoll ? "createPoll" : "createPrediction", {
                                 "title": questionEntry.text,
                                 "choices": page.choices(),
                                 "duration": durationBox.value
                             })
            }
        }

        Heading {
            text: qsTr("Latest poll")
        }
        CopyLabel {
            objectName: "pollLine"
            text: page.headline(page.poll, qsTr("No poll loaded"))
        }
        CopyLabel {
            objectName: "pollChoices"
            color: Theme.dim
            visible: text !== ""
            // One line a choice.
            text: (Array.isArray(page.poll.choices) ? page.poll.choices : []).map(function (c) { // qmllint disable compiler
                return (c && c.title !== undefined ? String(c.title) : "") + ": "
                        + (c && c.votes !== undefined ? c.votes : 0) + qsTr(" votes")
            }).join("\n")
        }
        ActionButton {
            objectName: "endPollButton"
            text: qsTr("End active poll")
            enabled: page.has("channel:manage:polls") && !page.busy && page.pollStatus === "ACTIVE"
            onClicked: page.request("endPoll", { "id": String(page.poll.id) }) // qmllint disable compiler
        }

        Heading {
            text: qsTr("Latest prediction")
        }
        CopyLabel {
            objectName: "predictionLine"
            text: page.headline(page.prediction, qsTr("No prediction loaded"))
        }
        PlainComboBox {
            id: winnerBox
            objectName: "winnerBox"
            entries: page.outcomes
            entryTextRole: "title"
            chosenId: page.winnerId
            onPicked: function (id) { page.winnerId = id }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            ActionButton {
                objectName: "lockButton"
                text: qsTr("Lock voting")
                enabled: page.has("channel:manage:predictions") && !page.busy && page.predictionStatus === "ACTIVE"
                onClicked: page.request("updatePrediction", { "id": String(page.prediction.id), "status": "LOCKED" }) // qmllint disable compiler
            }
            ActionButton {
                objectName: "refundButton"
                text: qsTr("Refund prediction")
                enabled: page.has("channel:manage:predictions") && !page.busy
                         && (page.predictionStatus === "ACTIVE" || page.predictionStatus === "LOCKED")
                onClicked: page.request("updatePrediction", { "id": String(page.prediction.id), "status": "CANCELED" }) // qmllint disable compiler
            }
            ActionButton {
                objectName: "reviewWinnerButton"
                text: qsTr("Review winning outcome")
                enabled: page.has("channel:manage:predictions") && !page.busy && page.predictionStatus === "LOCKED"
                         && page.hasWinner
                onClicked: winnerDialog.open()
            }
        }
    }

    ConfirmDialog {
        id: winnerDialog
        objectName: "winnerDialog"
        title: qsTr("Resolve prediction?")
        body: qsTr("Award Channel Points to: ") + winnerBox.chosenText
        onAccepted: {
            if (page.hasWinner)
                page.request("updatePrediction", {
                                 "id": String(page.prediction.id), // qmllint disable compiler
                                 "status": "RESOLVED",
                                 "winning_outcome_id": page.winnerId
                             })
        }
    }
}
