import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend

// A policy switch of the Governor tab: shows one governor property and writes
// it back only when the operator toggles it, so a change made elsewhere moves
// the switch without writing a policy line of its own.
Switch {
    id: govSwitch

    // The governor and the name of its boolean property.
    required property Governor governor
    required property string key

    checked: govSwitch.governor ? Boolean(govSwitch.governor[govSwitch.key]) : false
    onToggled: {
        if (govSwitch.governor)
            govSwitch.governor[govSwitch.key] = govSwitch.checked
    }

    indicator: Rectangle {
        implicitWidth: 34
        implicitHeight: 18
        x: govSwitch.leftPadding
        y: (govSwitch.height - height) / 2
        radius: 9
        color: govSwitch.checked ? Theme.edge : Theme.void_
        border.color: Theme.edge

        Rectangle {
            width: 14
            height: 14
            radius: 7
            y: 2
            x: govSwitch.checked ? parent.width - width - 2 : 2
            color: govSwitch.checked ? Theme.text : Theme.dim
        }
    }

    contentItem: Label {
        leftPadding: govSwitch.indicator.width + govSwitch.spacing
        text: govSwitch.text
        color: Theme.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
