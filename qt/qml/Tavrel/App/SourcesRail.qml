pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend
import "CaptureHints.js" as CaptureHints

// The left rail: everything that decides what is in the broadcast picture.
// Every chip drives a backend object and is lit by that object's state; scene
// overlays are requests to the governor, so their chips light only once the
// governor has changed the overlay.
Rectangle {
    id: rail

    required property DesktopDuplicator railCapture
    required property WebcamSource railWebcam
    required property Governor railGovernor
    // The shell's controller (capture exclusion).
    required property AppControl railApp
    // The settings block of the group "capture".
    required property var railPrefs

    // The full width: the main window opens the rail to it, and the content
    // keeps it while the rail slides, so it is clipped rather than squashed.
    readonly property int contentWidth: 224
    readonly property var sceneKeys: [
        { key: "none", text: qsTr("Live desktop") },
        { key: "starting-soon", text: qsTr("Starting soon") },
        { key: "be-right-back", text: qsTr("Be right back") },
        { key: "stream-ending", text: qsTr("Stream ending") }
    ]

    radius: 8
    color: Theme.glass
    border.width: 1
    border.color: Theme.railBorder
    clip: true

    Flickable {
        id: scroller
        objectName: "sourcesScroller"
        x: 10
        y: 10
        width: rail.contentWidth - 20
        height: Math.max(0, rail.height - 20)
        contentWidth: column.width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        clip: true
        // While the column is taller than the rail the bar stays in sight,
        // so what lies below the fold looks reachable, not cut off. It sits
        // in the rail's right margin, clear of the chips, whose right ends
        // keep their clicks; a fitting rail has no bar at all.
        ScrollBar.vertical: ScrollBar {
            parent: rail
            anchors.top: scroller.top
            anchors.bottom: scroller.bottom
            anchors.left: scroller.right
            anchors.leftMargin: 2
            width: 6
            padding: 0
            policy: scroller.contentHeight > scroller.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            width: rail.contentWidth - 20
            spacing: 6

            Text {
                text: qsTr("Sources")
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 15
                font.bold: true
            }

            RailLabel {
                text: qsTr("CAMERA")
            }

            Chip {
                objectName: "webcamChip"
                width: column.width
                on: rail.railWebcam.active
                text: rail.railWebcam.active ? qsTr("\u25C9  Webcam on") : qsTr("\u25CB  Webcam off")
                onClicked: rail.railWebcam.active = !rail.railWebcam.active
            }

            Grid {
                id: positions
                columns: 2
                rowSpacing: 4
                columnSpacing: 4
                Repeater {
                    model: rail.railCapture.positionNames()
                    Chip {
                        required property int index
                        required property string modelData
                        objectName: "positionChip" + index
                        width: (column.width - positions.columnSpacing) / 2
                        text: modelData
                        on: rail.railCapture.overlayLayout === index
                        onClicked: rail.railCapture.overlayLayout = index
                    }
                }
            }

            RailLabel {
                text: qsTr("SCENE")
            }

            Repeater {
                model: rail.sceneKeys
                Chip {
                    required property var modelData
                    objectName: "sceneChip-" + modelData.key // qmllint disable compiler
                    width: column.width
                    text: modelData.text // qmllint disable compiler
                    on: rail.railGovernor.sceneOverlay === modelData.key // qmllint disable compiler
                    onClicked: rail.railGovernor.operatorAction("SetSceneOverlay", 0, modelData.key) // qmllint disable compiler
                }
            }

            RailLabel {
                text: qsTr("CAPTURE")
            }

            Chip {
                objectName: "cursorChip"
                width: column.width
                text: qsTr("Cursor")
                on: rail.railCapture.showCursor
                onClicked: rail.railCapture.showCursor = !rail.railCapture.showCursor
            }

            Chip {
                objectName: "clicksChip"
                width: column.width
                text: qsTr("Highlight clicks")
                on: rail.railPrefs.highlightClicks // qmllint disable compiler
                onClicked: rail.railPrefs.highlightClicks = !rail.railPrefs.highlightClicks // qmllint disable compiler
            }

            Chip {
                objectName: "hideChip"
                // Off and inert on a Wayland desktop, which shares the whole
                // screen; its tooltip says why, as the toolbar's box does.
                readonly property bool possible: rail.railApp.hideFromCaptureAvailable
                width: column.width
                text: qsTr("Hide app from capture")
                interactive: possible
                opacity: possible ? 1 : 0.45
                on: possible && rail.railApp.hideFromCapture
                toolTipText: CaptureHints.hideFromCapture(possible, rail.railApp.captureAffinityOk,
                                                          rail.railApp.hideFromCapture)
                onClicked: rail.railApp.hideFromCapture = !rail.railApp.hideFromCapture
            }
        }
    }
}
