import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A modal question over the main window with OK and Cancel; the body is
// plain text, since it quotes outside texts (a login, an outcome's title).
Dialog {
    id: control

    required property var theme
    property string body

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 32, 420) : 360
    modal: true
    // The question has the keys while it is open: Return or Enter answers
    // OK, Escape Cancel.
    onOpened: question.forceActiveFocus()
    standardButtons: Dialog.Ok | Dialog.Cancel
    // The button row in the window's colours, not the style's light grey.
    palette.window: theme ? theme.glass : "black"
    palette.button: theme ? theme.sheen : "dimgray"
    palette.buttonText: theme ? theme.text : "white"

    background: Rectangle {
        color: control.theme ? control.theme.glass : "black"
        border.width: 1
        border.color: control.theme ? control.theme.edge : "gray"
        radius: 8
    }
    header: Label {
        objectName: "confirmTitle"
        text: control.title
        textFormat: Text.PlainText
        font.bold: true
        padding: 12
        color: control.theme ? control.theme.text : "white"
    }
    // OK and Cancel as the panels' own buttons: the default ones are light
    // grey plates on the dark glass.
    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        spacing: 8
        padding: 12
        background: null
        delegate: ActionButton {
            theme: Theme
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
        color: control.theme ? control.theme.text : "white"
    }
}
