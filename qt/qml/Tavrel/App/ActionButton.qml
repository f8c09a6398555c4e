import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The panels' push button: never wider than the column or flow that holds
// it, its text cut short rather than spilling over the rail's edge.
Button {
    id: control

    // Panels with an accent of their own set these.
    property color focusBorderColor: Theme.neon
    property color restBorderColor: Theme.edge

    implicitHeight: 36
    width: Math.min(implicitWidth, parent ? parent.width : implicitWidth)
    Layout.maximumWidth: parent ? parent.width : implicitWidth
    leftPadding: 12
    rightPadding: 12

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? Theme.text : Theme.dim
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: 36
        radius: 6
        color: control.down ? Theme.edge : Theme.sheen
        border.width: 1
        border.color: control.activeFocus ? control.focusBorderColor : control.restBorderColor
        opacity: control.enabled ? 1 : 0.45
    }
}
