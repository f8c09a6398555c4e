import QtQuick

// A toggle chip. It never changes `on` itself: `on` is bound to the state it
// shows, and `clicked` changes that state.
Rectangle {
    id: chip

    property string text
    property bool on: false
    readonly property bool hovered: area.containsMouse

    signal clicked

    implicitHeight: 30
    radius: 6
    color: chip.on ? Theme.neon
                   : chip.hovered ? Theme.sheen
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
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
}
