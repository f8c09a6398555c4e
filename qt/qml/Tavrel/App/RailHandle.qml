import QtQuick
import QtQuick.Controls.Basic

// The slim grab tab on a rail's inner edge: its chevron points the way the
// rail would move on a tap.
Rectangle {
    id: handle

    // The rail is shown.
    property bool open: false
    // Which way the chevron points while the rail is shown.
    property bool pointsLeft: true
    readonly property bool hovered: area.containsMouse
    readonly property string text: handle.open === handle.pointsLeft ? "\u2039" : "\u203A"
    readonly property string tip: handle.open ? qsTr("Collapse panel") : qsTr("Show panel")

    signal toggled

    implicitWidth: 14
    radius: 7
    // Transparent sheen rather than "transparent": the fade then stays violet
    // instead of passing through black.
    color: handle.hovered ? Theme.sheen : Qt.rgba(Theme.sheen.r, Theme.sheen.g, Theme.sheen.b, 0)
    Behavior on color {
        ColorAnimation {
            duration: 150
        }
    }

    Text {
        anchors.centerIn: parent
        text: handle.text
        textFormat: Text.PlainText
        font.pixelSize: 16
        color: handle.hovered ? Theme.neon : Theme.dim
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: handle.toggled()
    }

    ToolTip {
        id: tipBox
        visible: handle.hovered
        delay: 500
        text: handle.tip
        // The handle is as tall as the window: the style's place above it
        // would be at the window's top, far from the pointer. Beside the
        // handle, on the preview's side, level with the pointer instead.
        x: handle.pointsLeft ? handle.width + 4 : -tipBox.width - 4
        y: area.mouseY - tipBox.height / 2
        contentItem: Text {
            text: tipBox.text
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 12
        }
        background: Rectangle {
            color: Theme.glass
            border.color: Theme.edge
            radius: 4
        }
    }
}
