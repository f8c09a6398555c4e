import QtQuick
import Tavrel.Backend

// Where the phone's picture goes, in three adjoining segments: out of the
// stream, in the corner (placement 0) or over the whole frame (placement 1).
// The segments show the camera's state; with the phone in the stream at any
// other placement (a camera key moved it) none of them is on.
Row {
    id: phoneSwitch

    required property PhoneCamera phone
    required property DesktopDuplicator screenCapture

    spacing: 0

    component Segment: Rectangle {
        id: segment

        property string text
        property bool on: false
        signal tapped

        implicitWidth: label.implicitWidth + 18
        implicitHeight: 30
        color: segment.on ? Theme.neon : hover.hovered ? Theme.sheen : Theme.void_
        border.width: 1
        border.color: Theme.edge

        Text {
            id: label
            anchors.centerIn: parent
            text: segment.text
            textFormat: Text.PlainText
            font.bold: segment.on
            color: segment.on ? Theme.void_ : Theme.text
        }
        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: segment.tapped()
        }
    }

    Segment {
        objectName: "phoneSwitchOff"
        text: qsTr("Off")
        on: !phoneSwitch.phone.overlayInStream
        onTapped: phoneSwitch.phone.overlayInStream = false
    }
    Segment {
        objectName: "phoneSwitchCorner"
        text: qsTr("Corner")
        on: phoneSwitch.phone.overlayInStream && phoneSwitch.screenCapture.overlayLayout === 0
        // The placement first, so the picture never shows in the old place.
        onTapped: {
            phoneSwitch.screenCapture.overlayLayout = 0
            phoneSwitch.phone.overlayInStream = true
        }
    }
    Segment {
        objectName: "phoneSwitchFull"
        text: qsTr("Full")
        on: phoneSwitch.phone.overlayInStream && phoneSwitch.screenCapture.overlayLayout === 1
        onTapped: {
            phoneSwitch.screenCapture.overlayLayout = 1
            phoneSwitch.phone.overlayInStream = true
        }
    }
}
