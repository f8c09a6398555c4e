import QtQuick
import QtQuick.Controls.Basic

// One tab of the right rail's bar. A platform that is on air marks its tab in
// its own colour, with a pulsing dot and the bottom bar, even while another
// tab is open, so a live stream is never out of sight.
TabButton {
    id: sideTab

    // Its place in the bar (0 AI, 1 Governor, 2 Twitch, 3 YouTube) and label.
    required property int index
    required property string modelData
    // The platform behind a Twitch or YouTube tab is publishing.
    property bool live: false

    readonly property color accent: index === 3 ? Theme.youtube : index === 2 ? Theme.twitch : Theme.neon
    readonly property bool onAir: index >= 2 && live

    text: modelData
    // Found by name in the test runs' window map.
    objectName: "sideTab" + index

    contentItem: Item {
        implicitWidth: children[0].implicitWidth // qmllint disable compiler
        implicitHeight: children[0].implicitHeight // qmllint disable compiler

        Row {
            anchors.centerIn: parent
            spacing: 5

            Rectangle {
                objectName: "onAirDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 4
                color: sideTab.accent
                visible: sideTab.onAir

                // Runs only while on air: a closed platform costs no frames.
                SequentialAnimation on opacity {
                    running: sideTab.onAir
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.25; duration: 650 }
                    NumberAnimation { to: 1; duration: 650 }
                }
            }

            Label {
                objectName: "tabLabel"
                text: sideTab.text
                textFormat: Text.PlainText
                font.bold: sideTab.checked || sideTab.onAir
                color: sideTab.checked || sideTab.onAir ? sideTab.accent
                       : sideTab.index >= 2 ? Qt.rgba(sideTab.accent.r, sideTab.accent.g, sideTab.accent.b, 0.7)
                       : Theme.dim
            }
        }
    }

    background: Rectangle {
        radius: 5
        color: sideTab.checked ? Theme.sheen : "transparent"

        Rectangle {
            objectName: "accentBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 2
            color: sideTab.accent
            visible: sideTab.checked || sideTab.onAir
        }
    }
}
