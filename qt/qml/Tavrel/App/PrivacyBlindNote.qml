import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Said the moment the stream goes live on a desktop where the privacy rule
// cannot see windows (Wayland without sway's IPC). Read, not answered: it
// goes by itself, or with a click beside it or Escape.
Popup {
    id: note

    objectName: "privacyBlindNote"
    parent: T.Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: 56
    width: Math.min(520, (parent ? parent.width : 560) - 40)
    padding: 14

    background: Rectangle {
        color: Theme.glass
        radius: 10
        border.width: 1
        border.color: "#ffb35c"
    }
    contentItem: Label {
        text: qsTr("You are live. The privacy rule cannot see windows on this desktop: a protected window "
                   + "(a password manager, say) in front is NOT masked. Mask the screen by hand before you open one.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }

    Timer {
        running: note.visible
        interval: 15000
        onTriggered: note.close()
    }
}
