import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The operator's conversation with the local AI: which model answers, a pin
// to keep one, the voice persona, and one input line that either asks (an
// answer, nothing changes) or directs (the governor turns it into governed
// stream actions). Every model or answer text is shown as plain text: a
// model's output must never make this window fetch an address.
ColumnLayout {
    id: aiTab

    required property LocalAi ai
    required property Governor governor

    readonly property alias modelPicker: modelPicker
    readonly property alias withScreen: withScreen
    readonly property alias askField: askField
    readonly property alias askButton: askButton
    readonly property alias directButton: directButton
    readonly property alias answerView: answerArea

    // The backend objects may go first while the interface reloads.
    readonly property bool aiAvailable: aiTab.ai?.available ?? false // qmllint disable compiler
    readonly property bool aiBusy: aiTab.ai?.busy ?? false // qmllint disable compiler
    readonly property bool directing: aiTab.governor?.directing ?? false // qmllint disable compiler

    spacing: 8

    // Picker entries: automatic choice first, then the models in the order
    // the local AI ranks them, each with the name it pins.
    function pickerEntries(models: var): var {
        let entries = [{ "text": qsTr("Auto (resident first)"), "name": "" }]
        for (const model of models ?? []) { // qmllint disable compiler
            const name = String(model.name)
            entries.push({ "text": name + (model.resident ? "  [loaded]" : "") + (model.vision ? "  [vision]" : ""),
                           "name": name })
        }
        return entries
    }

    function pinnedIndex(): int {
        const pinned = aiTab.ai?.pinnedModel ?? "" // qmllint disable compiler
        if (pinned === "")
            return 0
        const at = modelPicker.entries.findIndex(entry => entry.name === pinned)
        return at >= 0 ? at : 0
    }

    function ask() {
        if (!aiTab.ai)
            return
        aiTab.ai.ask(askField.text, withScreen.checked)
        askField.text = ""
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Rectangle {
            objectName: "aiDot"
            // Its size for the layout: a layout first run while the tab is
            // hidden (the window opened on another tab) would size an item
            // without one to nothing, for good.
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: aiTab.aiAvailable ? Theme.neon : Theme.offline
        }
        Label {
            objectName: "aiTitle"
            text: qsTr("Local AI")
            color: Theme.text
            font.bold: true
            font.letterSpacing: 1
        }
        Item {
            Layout.fillWidth: true
        }
        Label {
            text: (aiTab.ai?.activeHasVision ?? false) ? qsTr("sees screen") : qsTr("text only") // qmllint disable compiler
            color: Theme.dim
            font.pixelSize: 11
        }
    }

    ComboBox {
        id: modelPicker

        readonly property var entries: aiTab.pickerEntries(aiTab.ai?.models) // qmllint disable compiler

        Layout.fillWidth: true
        model: entries
        textRole: "text"
        valueRole: "name"
        // The list is rebuilt after every discovery (each 30 s and after
        // every answer), which puts the picker back on its first entry: the
        // shown entry follows the pin once the new list is in, and only the
        // operator's own choice writes the pin.
        onEntriesChanged: followPin.restart()
        Component.onCompleted: currentIndex = aiTab.pinnedIndex()
        onActivated: index => {
            if (aiTab.ai)
                aiTab.ai.pinnedModel = modelPicker.entries[index]?.name ?? ""
        }

        // After the picker has taken the new list (it goes with the picker,
        // so it never runs for a picker that is gone).
        Timer {
            id: followPin
            interval: 0
            onTriggered: modelPicker.currentIndex = aiTab.pinnedIndex()
        }

        palette.text: Theme.text
        palette.buttonText: Theme.text
        palette.base: Theme.void_
        palette.window: Theme.void_
        background: Rectangle {
            implicitWidth: 140
            implicitHeight: 32
            radius: 6
            color: Theme.void_
            border.color: Theme.edge
        }
        delegate: ItemDelegate {
            id: pickEntry
            required property var modelData
            required property int index
            width: ListView.view?.width ?? 0 // qmllint disable compiler
            // The popup's list follows the picker's highlighted entry.
            highlighted: ListView.isCurrentItem
            contentItem: Label {
                text: pickEntry.modelData.text // qmllint disable compiler
                textFormat: Text.PlainText
                color: Theme.text
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                color: pickEntry.highlighted ? Theme.sheen : Theme.void_
            }
        }
        contentItem: Label {
            leftPadding: 10
            rightPadding: modelPicker.indicator.width + 4
            text: modelPicker.displayText
            textFormat: Text.PlainText
            color: Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }

    Label {
        objectName: "aiStatus"
        Layout.fillWidth: true
        text: aiTab.ai?.status ?? "" // qmllint disable compiler
        textFormat: Text.PlainText
        color: Theme.dim
        font.pixelSize: 11
        wrapMode: Text.Wrap
    }

    Label {
        id: personaLine
        objectName: "personaLine"
        readonly property string source: aiTab.ai?.personaSource ?? "" // qmllint disable compiler
        Layout.fillWidth: true
        text: source !== "" ? qsTr("Voice: %1 (from your holvane persona)").arg(aiTab.ai?.persona ?? "") // qmllint disable compiler
                            : qsTr("Voice: plain (no holvane persona found)")
        textFormat: Text.PlainText
        color: Theme.dim
        font.pixelSize: 11
        elide: Text.ElideRight
        HoverHandler {
            id: personaHover
        }
        // The persona's file: a path from this machine, shown as typed.
        PlainToolTip {
            objectName: "personaTip"
            visible: personaHover.hovered && text !== ""
            text: personaLine.source
        }
    }

    ScrollView {
        id: answerScroll
        objectName: "answerScroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        // Whatever the answer's length, the box asks only for a few lines:
        // a long answer scrolls here, the tab around it does not grow.
        Layout.preferredHeight: 80
        clip: true
        // The style keeps its bars on the box while they have nothing to
        // show, and they take the presses on the box's lowest and right
        // strips (a selection could not start there). The answer wraps, so
        // it never scrolls sideways; the upright bar is there only while the
        // answer is taller than the box.
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: contentHeight > availableHeight + 1 ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff

        TextArea {
            id: answerArea
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: Theme.text
            text: aiTab.aiBusy && (aiTab.ai?.answer ?? "") === "" ? "..." : (aiTab.ai?.answer ?? "") // qmllint disable compiler
            background: Rectangle {
                radius: 6
                color: Theme.void_
            }
        }
    }

    CheckBox {
        id: withScreen
        objectName: "withScreenBox"
        text: qsTr("Include current screen")
        checked: true
        // A disabled box keeps its state: the local AI ignores the picture
        // while the active model cannot see.
        enabled: aiTab.ai?.activeHasVision ?? false // qmllint disable compiler
        // Drawn dark with the check in the accent, as the toolbar's boxes
        // are, not as the style's white square.
        palette.base: Theme.void_
        palette.light: Theme.sheen
        palette.text: Theme.neon
        palette.mid: Theme.edge
        contentItem: Label {
            leftPadding: withScreen.indicator.width + withScreen.spacing
            text: withScreen.text
            color: Theme.text
            opacity: withScreen.enabled ? 1 : 0.5
            verticalAlignment: Text.AlignVCenter
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6

        TextField {
            id: askField
            objectName: "askField"
            Layout.fillWidth: true
            placeholderText: qsTr("Ask about your screen...")
            placeholderTextColor: Theme.dim
            color: Theme.text
            background: Rectangle {
                implicitHeight: 32
                radius: 6
                color: Theme.void_
                border.color: askField.activeFocus ? Theme.neon : Theme.edge
            }
            // A question is running: Enter keeps the text for later.
            onAccepted: {
                if (!aiTab.aiBusy)
                    aiTab.ask()
            }
        }

        Button {
            id: askButton
            objectName: "askButton"
            text: aiTab.aiBusy ? qsTr("Stop") : qsTr("Ask")
            enabled: aiTab.aiAvailable
            onClicked: {
                if (aiTab.aiBusy)
                    aiTab.ai.cancel()
                else
                    aiTab.ask()
            }
            PlainToolTip {
                objectName: "askTip"
                visible: askButton.hovered
                text: qsTr("Ask a question (answer only, nothing changes)")
            }
            contentItem: Label {
                text: askButton.text
                color: Theme.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                opacity: askButton.enabled ? 1 : 0.5
            }
            background: Rectangle {
                implicitWidth: 56
                implicitHeight: 32
                radius: 6
                color: askButton.pressed ? Theme.edge : Theme.sheen
                border.color: Theme.edge
            }
        }

        Button {
            id: directButton
            objectName: "directButton"
            text: aiTab.directing ? "..." : qsTr("Direct")
            enabled: aiTab.aiAvailable && !aiTab.directing && askField.text.length > 0
            onClicked: {
                aiTab.governor?.direct(askField.text) // qmllint disable compiler
                askField.text = ""
            }
            PlainToolTip {
                objectName: "directTip"
                visible: directButton.hovered
                text: qsTr("You direct, AI operates: turn the instruction into governed stream actions")
            }
            contentItem: Label {
                text: directButton.text
                color: Theme.neon
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                opacity: directButton.enabled ? 1 : 0.5
            }
            background: Rectangle {
                implicitWidth: 64
                implicitHeight: 32
                radius: 6
                color: directButton.pressed ? Theme.edge : Theme.sheen
                border.color: Theme.neon
            }
        }
    }
}
