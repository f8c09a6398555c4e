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
    standardButtons: Dialog.Ok | Dialog.Cancel

    background: Rectangle {
        color: control.theme ? control.theme.glass : "black"
        border.width: 1
        border.color: control.theme ? control.theme.edge : "gray"
        radius: 8
    }
    header: Label {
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
        width: control.availableWidth
        text: control.body
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: control.theme ? control.theme.text : "white"
    }
}
