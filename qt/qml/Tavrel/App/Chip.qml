import QtQuick

// A toggle chip. It never changes `on` itself: `on` is bound to the state it
// shows, and `clicked` changes that state.
Rectangle {
    id: chip

    property string text
    property bool on: false
    property string toolTipText: ""
    // Off: the chip takes no click, but still says on hover why (not
    // `enabled`, which would take the hover away too).
    property bool interactive: true
    readonly property bool hovered: area.containsMouse

    signal clicked

    implicitHeight: 30
    radius: 6
    color: chip.on ? Theme.neon
                   : chip.hovered && chip.interactive ? Theme.sheen
                                  : Qt.rgba(Theme.sheen.r, Theme.sheen.g, Theme.sheen.b, 0)
    border.width: 1
    border.color: chip.on ? Theme.neon : Theme.sheen
    Behavior on color {
        ColorAnimation {
            duration: 140
        }
    }

    Text {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, chip.width - 8)
        text: chip.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 12
        color: chip.on ? Theme.void_ : Theme.text
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: chip.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            if (chip.interactive)
                chip.clicked()
        }
    }

    PlainToolTip {
        objectName: chip.objectName.length > 0 ? chip.objectName + "Tip" : ""
        visible: chip.hovered && chip.toolTipText.length > 0
        text: chip.toolTipText
    }
}
