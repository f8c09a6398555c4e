import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A modal question over the main window with OK and Cancel; the body is
// plain text, since it quotes outside texts (a login, an outcome's title).
Dialog {
    id: control

    property string body

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 32, 420) : 360
    modal: true
    // The question has the keys while it is open: Return or Enter answers
    // OK, Escape Cancel.
    onOpened: question.forceActiveFocus()
    standardButtons: Dialog.Ok | Dialog.Cancel // qmllint disable compiler
    // The button row in the window's colours, not the style's light grey.
    palette.window: Theme.glass
    palette.button: Theme.sheen
    palette.buttonText: Theme.text

    background: Rectangle {
        color: Theme.glass
        border.width: 1
        border.color: Theme.edge
        radius: 8
    }
    header: Label {
        objectName: "confirmTitle"
        text: control.title
        textFormat: Text.PlainText
        font.bold: true
        padding: 12
        color: Theme.text
    }
    // OK and Cancel as the panels' own buttons: the default ones are light
    // grey plates on the dark glass.
    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        spacing: 8
        padding: 12
        background: null
        delegate: ActionButton {
        }
    }

    Label {
        id: question
        objectName: "confirmQuestion"
        Keys.onReturnPressed: control.accept()
        Keys.onEnterPressed: control.accept()
        width: control.availableWidth
        text: control.body
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }
}
