import QtQuick
import QtQuick.Controls.Basic

// A menu entry whose label is always plain text. The toolkit's own label
// reads rich text: an entry whose text came from outside (a caption, a scene
// name, a device name) could then load images from the network, and some
// markup crashed the process in the text layout.
//
// A checkable entry shows `checkedState`. The toolkit flips `checked` itself
// on every click, so an entry chosen while checked (the current choice) would
// turn unchecked although nothing changed; the binding is therefore restored
// after every trigger.
MenuItem {
    id: item

    property bool checkedState: false

    checked: item.checkedState
    onTriggered: item.checked = Qt.binding(() => item.checkedState)

    contentItem: Row {
        readonly property real arrowPadding: item.subMenu && item.arrow ? item.arrow.width + item.spacing : 0
        readonly property real indicatorPadding: item.checkable && item.indicator ? item.indicator.width + item.spacing : 0

        leftPadding: indicatorPadding
        rightPadding: arrowPadding
        spacing: item.spacing

        Image {
            visible: String(item.icon.source).length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            sourceSize.width: 32
            sourceSize.height: 32
            source: item.icon.source
        }

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            // The palette's colour stays the active one on a disabled entry
            // (its disabled group is not handed on from the menu).
            color: item.enabled ? item.palette.windowText : Theme.disabledText
        }
    }
}
