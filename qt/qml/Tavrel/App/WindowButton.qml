import QtQuick
import QtQuick.Controls.Basic

// One of the title bar's window buttons: a glyph on a flat face that lights
// up under the pointer, in a warning red for the one that quits.
Button {
    id: button

    required property string glyph
    // What the title bar does on a tap: "minimise", "maximise" or "quit".
    property string windowAction
    property bool danger: false

    implicitWidth: 46
    hoverEnabled: true
    focusPolicy: Qt.NoFocus
    padding: 0
    contentItem: Label {
        text: button.glyph
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        color: Theme.text
    }
    background: Rectangle {
        color: !button.hovered ? "transparent" : button.danger ? Theme.dangerHover : Theme.sheen
    }
}
