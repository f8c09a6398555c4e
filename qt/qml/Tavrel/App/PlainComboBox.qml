import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A drop-down over a list of entries that shows every text as plain text
// (entries come from outside: category and outcome names) and keeps its
// choice by id. The owner binds `chosenId` and takes `picked(id)`: a new or
// reordered list never changes the choice, where a plain ComboBox would
// make its first entry current whenever its model changes.
ComboBox {
    id: control

    // Panels with an accent of their own set these.
    property color focusBorderColor: Theme.neon
    property color restBorderColor: Theme.sheen
    // Entries: objects with `idRole` and `textRole` members.
    property var entries: []
    property string idRole: "id"
    property string entryTextRole: "name"
    property string chosenId: ""
    // Shown while no entry is chosen.
    property string placeholder: ""

    readonly property int chosenIndex: indexOfId(entries, chosenId)
    readonly property string chosenText: chosenIndex >= 0 ? textOf(entries[chosenIndex]) : ""
    // Whether the shown text is wider than the box leaves it (then elided,
    // and whole in a tooltip).
    readonly property bool textCut: (control.contentItem as Text).truncated

    signal picked(string id)

    function indexOfId(list, id) { // qmllint disable compiler
        if (!list || id === "")
            return -1 // qmllint disable compiler
        for (let i = 0; i < list.length; ++i) {
            if (list[i] && String(list[i][idRole]) === id)
                return i
        }
        return -1
    }
    function textOf(entry) { // qmllint disable compiler
        const value = entry ? entry[entryTextRole] : undefined
        return value === undefined || value === null ? "" : String(value) // qmllint disable compiler
    }

    Layout.fillWidth: true
    implicitHeight: 36
    // The rows the list shows, derived from the entries; the delegates see
    // only their row.
    model: (entries ? entries : []).map(function (entry, i) {
        return { text: textOf(entry), chosen: i === chosenIndex }
    })
    currentIndex: chosenIndex
    displayText: chosenIndex >= 0 ? chosenText : placeholder

    onActivated: function (index) {
        const entry = control.entries[index]
        if (entry)
            control.picked(String(entry[control.idRole]))
        // The control moved its own index; the choice decides it again.
        control.currentIndex = Qt.binding(function () { return control.chosenIndex })
    }

    contentItem: Text {
        // The box's own right padding already keeps the indicator's room.
        leftPadding: 10
        rightPadding: 6
        text: control.displayText
        textFormat: Text.PlainText
        font: control.font
        color: control.chosenIndex >= 0 ? Theme.text : Theme.dim
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    // A text too long for the box (a category's name) is whole here.
    HoverHandler {
        id: boxHover
    }
    PlainToolTip {
        objectName: control.objectName.length > 0 ? control.objectName + "Tip" : ""
        visible: boxHover.hovered && control.textCut && !control.popup.visible
        text: control.displayText
    }

    background: Rectangle {
        implicitHeight: 36
        radius: 6
        color: Theme.void_
        border.width: 1
        border.color: control.activeFocus ? control.focusBorderColor : control.restBorderColor
        opacity: control.enabled ? 1 : 0.45
    }

    delegate: ItemDelegate {
        id: row
        required property var modelData
        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: row.modelData.chosen // qmllint disable compiler
        // Delegates have no view of the box's properties: the shared palette.
        contentItem: Text {
            text: row.modelData.text // qmllint disable compiler
            textFormat: Text.PlainText
            color: row.highlighted ? Theme.neon : Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: row.hovered ? Theme.sheen : Theme.glass
        }
    }

    popup: Popup {
        y: control.height
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 2, 320) // qmllint disable compiler
        padding: 1
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }
        background: Rectangle {
            color: Theme.glass
            border.color: Theme.edge
            radius: 6
        }
    }
}
