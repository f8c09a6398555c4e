import QtQuick
import QtQuick.Controls.Basic

// The YouTube panel's on-air mark: an accent outline reading "SENDING" while
// only the feed runs, filled and reading "LIVE" once the broadcast is live.
// Its dot pulses while on air.
Rectangle {
    id: badge

    required property color accent
    required property bool active
    required property bool live

    readonly property string label: live ? qsTr("LIVE") : qsTr("SENDING")

    visible: active
    implicitWidth: content.implicitWidth + 22
    implicitHeight: 22
    width: implicitWidth
    height: implicitHeight
    radius: 4
    color: live ? accent : "transparent"
    border.width: 1
    border.color: accent

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 5

        Rectangle {
            id: dot
            objectName: "onAirDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: Theme.white

            SequentialAnimation on opacity {
                running: badge.active && badge.visible
                loops: Animation.Infinite
                alwaysRunToEnd: false
                NumberAnimation { to: 0.25; duration: 650 }
                NumberAnimation { to: 1; duration: 650 }
                onRunningChanged: {
                    if (!running)
                        dot.opacity = 1
                }
            }
        }
        Label {
            objectName: "onAirLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: badge.label
            textFormat: Text.PlainText
            color: Theme.white
            font.bold: true
            font.pixelSize: 11
        }
    }
}
