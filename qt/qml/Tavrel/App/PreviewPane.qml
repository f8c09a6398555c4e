pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend

// The preview of the composed broadcast picture in its bezel, with what lies
// over it: the caption viewers also receive, the privacy picture and badge
// while the screen is masked, and the canvas menu on a right click. The
// bezel clips, so a tall caption never spills over the toolbar.
Rectangle {
    id: bezel

    required property DesktopDuplicator screenCapture
    required property Governor governor
    required property ReplayBuffer replayBuffer

    // The capture draws its preview copy of every frame into this sink.
    readonly property alias videoSink: preview.videoSink
    // Whether the preview can be seen (its window shown, exposed, not minimised).
    readonly property alias pictureShown: preview.shown
    // The preview's size in device pixels, for the capture's preview copy
    // (whole pixels: QML's own size type holds reals, the capture takes QSize).
    readonly property var previewSizePx: Qt.size(Math.ceil(preview.width * Screen.devicePixelRatio),
                                                 Math.ceil(preview.height * Screen.devicePixelRatio))
    readonly property alias contextMenu: previewCtxMenu
    // The file of the last snapshot, empty when it failed.
    property string lastSnapshot: ""

    signal snapshotSaved(string path)

    // The preview's drawn picture only: the caption, the privacy picture and
    // the badge lie over it and are no part of it. A picture that cannot be
    // grabbed or written leaves no file.
    function takeSnapshot() {
        preview.grabToImage(function (result) {
            bezel.lastSnapshot = DesktopFiles.saveSnapshot(result.image)
            bezel.snapshotSaved(bezel.lastSnapshot)
        })
    }

    radius: 8
    color: "#000000"
    border.width: 1
    border.color: Theme.railBorder
    clip: true

    FramePicture {
        id: preview
        objectName: "preview"
        anchors.fill: parent
        anchors.margins: 2
        fillMode: FramePicture.PreserveAspectFit
    }

    // What the capture says while there is no picture yet, and over the
    // last picture once the share ended, while the desktop's dialog is open
    // or while the capture waits for a desktop service: the operator sees
    // why the picture stands still. A desktop service's own words can be
    // long: they wrap.
    Text {
        id: noteMeasure
        visible: false
        text: noteText.text
        textFormat: Text.PlainText
        font: noteText.font
    }

    Rectangle {
        id: captureNote
        objectName: "captureNote"
        readonly property int captureState: bezel.screenCapture.state
        readonly property bool overPicture: captureNote.captureState === DesktopDuplicator.Ended
                                            || captureNote.captureState === DesktopDuplicator.WaitingForDesktop
                                            || captureNote.captureState === DesktopDuplicator.WaitingForService
        visible: !bezel.screenCapture.privacyMask && (bezel.screenCapture.framesShown === 0 || captureNote.overPicture)
        anchors.centerIn: parent
        width: Math.min(noteMeasure.implicitWidth, bezel.width - 48) + 24
        height: noteText.implicitHeight + 16
        radius: 8
        color: captureNote.overPicture ? Qt.rgba(0.03, 0.02, 0.04, 0.85) : "transparent"

        Text {
            id: noteText
            objectName: "captureNoteText"
            anchors.centerIn: parent
            width: captureNote.width - 24
            text: bezel.screenCapture.status || qsTr("Starting capture…")
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            horizontalAlignment: Text.AlignHCenter
            color: captureNote.overPicture ? Theme.text : Theme.dim
        }
    }

    // Measures the caption on one line: its natural width decides the box's.
    Text {
        id: capMeasure
        visible: false
        text: capText.text
        textFormat: Text.PlainText
        font: capText.font
    }

    Rectangle {
        id: capBox
        objectName: "capBox"
        visible: capText.text.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(bezel.width * 0.8, capMeasure.implicitWidth + 36)
        height: capText.implicitHeight + 18
        radius: 10
        color: Qt.rgba(0.03, 0.02, 0.04, 0.85)
        border.width: 1
        border.color: Theme.edge

        Text {
            id: capText
            objectName: "capText"
            anchors.centerIn: parent
            width: capBox.width - 36
            text: bezel.governor.caption
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 18
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            horizontalAlignment: Text.AlignHCenter
        }
    }

    Image {
        id: privacyPicture
        objectName: "privacyPicture"
        visible: bezel.screenCapture.privacyMask
        anchors.fill: parent
        anchors.margins: 2
        source: "qrc:/assets/premium/overlays/privacy-mode.png"
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }

    Rectangle {
        id: maskBadge
        objectName: "maskBadge"
        visible: bezel.screenCapture.privacyMask
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 10
        anchors.rightMargin: 10
        height: 26
        width: maskText.implicitWidth + 20
        radius: 13
        color: Theme.dangerHover

        Text {
            id: maskText
            objectName: "maskText"
            anchors.centerIn: parent
            text: qsTr("PRIVACY MASK ON")
            textFormat: Text.PlainText
            color: Theme.white
            font.bold: true
            font.pixelSize: 11
        }
    }

    // Only the right button: left clicks pass through and do nothing.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: previewCtxMenu.popup()
    }

    ContextMenu {
        id: previewCtxMenu
        objectName: "previewCtxMenu"
        title: qsTr("Broadcast Canvas")

        PlainMenuItem {
            objectName: "maskEntry"
            icon.source: "qrc:/assets/premium/glyphs/mask.svg"
            text: bezel.screenCapture.privacyMask ? qsTr("Unmask Screen") : qsTr("Mask Screen (Privacy Shield)")
            onTriggered: bezel.governor.operatorAction(bezel.screenCapture.privacyMask ? "UnmaskScreen" : "MaskScreen")
        }
        PlainMenuItem {
            objectName: "cursorEntry"
            text: bezel.screenCapture.showCursor ? qsTr("Hide Cursor in Stream") : qsTr("Show Cursor in Stream")
            onTriggered: bezel.screenCapture.showCursor = !bezel.screenCapture.showCursor
        }
        MenuSeparator {}
        ContextMenu {
            id: sceneMenu
            objectName: "sceneMenu"
            title: qsTr("Scene Preset (%1)").arg(bezel.governor.sceneOverlay)

            Repeater {
                model: [
                    { key: "none", text: qsTr("None (Live Desktop)") },
                    { key: "starting-soon", text: qsTr("Starting Soon") },
                    { key: "be-right-back", text: qsTr("Be Right Back") },
                    { key: "stream-ending", text: qsTr("Stream Ending") }
                ]
                PlainMenuItem {
                    required property var modelData
                    objectName: "sceneEntry-" + modelData.key // qmllint disable compiler
                    text: modelData.text // qmllint disable compiler
                    checkable: true
                    checkedState: bezel.governor.sceneOverlay === modelData.key // qmllint disable compiler
                    onTriggered: bezel.governor.operatorAction("SetSceneOverlay", 0, modelData.key) // qmllint disable compiler
                }
            }
        }
        PlainMenuItem {
            objectName: "replayEntry"
            text: qsTr("Save Instant Replay (F9)")
            enabled: bezel.replayBuffer.packetCount > 0
            onTriggered: bezel.governor.operatorAction("SaveReplay")
        }
        PlainMenuItem {
            objectName: "snapshotEntry"
            text: qsTr("Take Snapshot to Desktop")
            onTriggered: bezel.takeSnapshot()
        }
        MenuSeparator {}
        PlainMenuItem {
            objectName: "restartEntry"
            text: qsTr("Restart Desktop Capture (F5)")
            onTriggered: bezel.governor.operatorAction("RestartCapture")
        }
    }
}
