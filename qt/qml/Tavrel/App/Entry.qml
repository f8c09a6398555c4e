import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A one-line text field that fills its column.
TextField {
    id: control

    required property var theme
    property color focusBorderColor: theme ? theme.neon : "white"
    property color restBorderColor: theme ? theme.sheen : "gray"

    Layout.fillWidth: true
    color: theme ? theme.text : "white"
    placeholderTextColor: theme ? theme.dim : "gray"
    selectByMouse: true

    background: Rectangle {
        implicitHeight: 36
        radius: 6
        color: control.theme ? control.theme.void_ : "black"
        border.width: 1
        border.color: control.activeFocus ? control.focusBorderColor : control.restBorderColor
    }
}
