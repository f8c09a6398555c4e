import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A one-line text field that fills its column.
TextField {
    id: control

    property color focusBorderColor: Theme.neon
    property color restBorderColor: Theme.sheen

    Layout.fillWidth: true
    color: Theme.text
    placeholderTextColor: Theme.dim
    selectByMouse: true

    background: Rectangle {
        implicitHeight: 36
        radius: 6
        color: Theme.void_
        border.width: 1
        border.color: control.activeFocus ? control.focusBorderColor : control.restBorderColor
    }
}
