import QtQuick

// A toggle chip. It never changes `on` itself: `on` is bound to the state it
// shows, and `clicked` changes that state.
Rectangle {
    id: chip

    required property var theme
    property string text
    property bool on: false
    readonly property bool hovered: area.containsMouse

    signal clicked

    implicitHeight: 30
    radius: 6
    color: chip.on ? chip.theme.neon
                   : chip.hovered ? chip.theme.sheen
                                  : Qt.rgba(chip.theme.sheen.r, chip.theme.sheen.g, chip.theme.sheen.b, 0)
    border.width: 1
    border.color: chip.on ? chip.theme.neon : chip.theme.sheen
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
        color: chip.on ? chip.theme.void_ : chip.theme.text
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
}
