import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend
import "CaptureHints.js" as CaptureHints

// The control strip under the preview: capture, monitor, quality, recording,
// instant replay, the LAN viewer, the cameras and their placement, the
// pointer, click rings, the window's capture exclusion and the two audio
// meters. It keeps no state of its own: every text, colour and check mark
// follows a backend object, and every click acts on one or hands a stream
// action to the governor. Monitor, device and file names and statuses come
// from outside, so every text is drawn as plain text.
Flow {
    id: toolbar

    required property DesktopDuplicator screenCapture
    required property StreamEncoder encoder
    required property ReplayBuffer replayBuffer
    required property StreamServer server
    required property Governor governor
    required property PhoneCamera phone
    required property WebcamSource webcam
    // The shell's controller (hideFromCapture, captureAffinityOk). Untyped:
    // the interface's tests hand in a stand-in that can refuse the exclusion.
    required property var appControl
    required property AudioCapture systemAudio
    required property AudioCapture micAudio
    // The settings blocks: capture/highlightClicks; webcam/deviceName and mirror.
    required property var capturePrefs
    required property var webcamPrefs

    // The monitor the capture should take: the picker's row, changed only by
    // the operator's choice or when the list of monitors changes.
    readonly property int monitorIndex: screenPicker.chosenIndex

    // The phone button wants the pairing popup (the camera is started first).
    signal phonePopupRequested

    readonly property var presets: toolbar.governor.presetList()
    // Aliases for tests and for whoever drives the toolbar from outside.
    readonly property alias screenPicker: screenPicker
    readonly property alias qualityPicker: qualityPicker
    readonly property alias recCtxMenu: recCtxMenu
    readonly property alias replayCtxMenu: replayCtxMenu
    readonly property alias liveCtxMenu: liveCtxMenu
    readonly property alias camMenu: camMenu

    spacing: 8

    // After the list of monitors changed (a hot-plug, a refresh): the same
    // monitor again, wherever its row now is. A list control would go back
    // to its first row, moving the stream to another monitor.
    function reselectMonitor() {
        // A monitor is known by its name, which stays when its row moves.
        const rows = toolbar.screenCapture.monitors
        if (rows.length === 0) {
            // The name is kept: a monitor that comes back is taken again.
            screenPicker.currentIndex = -1
            screenPicker.chosenIndex = -1
            return
        }
        let index = -1
        for (let i = 0; i < rows.length; ++i) { // qmllint disable compiler
            if (rows[i].name === screenPicker.monitorName) {
                index = i
                break
            }
        }
        if (index < 0) {
            if (screenPicker.monitorName !== "")
                console.info("Monitor " + screenPicker.monitorName + " is gone; capturing "
                             + rows[0].name + " instead")
            index = 0
            screenPicker.monitorName = rows[0].name
        }
        screenPicker.currentIndex = index
        screenPicker.chosenIndex = index
    }

    // Untyped: the ahead-of-time compiled form of a string parameter's
    // length crashed the process.
    function openUrl(url) { // qmllint disable compiler
        if (url !== "")
            Qt.openUrlExternally(url)
    }

    // The last link is the one with the local-host address.
    function localLink() {
        const urls = toolbar.server.urls
        return urls.length > 0 ? urls[urls.length - 1] : "" // qmllint disable compiler
    }

    // A drop-down with plain-text rows in the toolbar's look.
    component PickerBox: ComboBox {
        id: picker

        property color rim: Theme.edge
        // What the closed box reads, under a name the window's test map reads.
        readonly property string text: picker.displayText

        implicitHeight: 36
        hoverEnabled: true
        palette.text: Theme.text
        palette.buttonText: Theme.text
        palette.base: Theme.glass
        palette.window: Theme.glass

        // A slim arrow: the toolkit's own took a fifth of the quality box.
        indicator: Text {
            x: picker.width - width - 10
            y: (picker.height - height) / 2
            text: "\u25BE"
            color: picker.hovered ? Theme.neon : Theme.dim
        }

        contentItem: Text {
            leftPadding: 10
            rightPadding: picker.indicator ? picker.indicator.width + 16 : 6
            text: picker.displayText
            textFormat: Text.PlainText
            font: picker.font
            color: Theme.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }

        background: Rectangle {
            implicitHeight: 36
            radius: 6
            color: Theme.glass
            border.width: 1
            border.color: picker.rim
        }

        // Spelled out: an inline component does not wrap a delegate by itself.
        delegate: Component {
            ItemDelegate {
                id: row
                required property var modelData
                required property int index
                // "monitorPickerList2": where the application tests click a row.
                objectName: ListView.view ? ListView.view.objectName + row.index : "" // qmllint disable compiler
                width: ListView.view ? ListView.view.width : implicitWidth
                // Also the row's own text, so the window's test map reads it.
                // A monitor's row is a map that carries its shown text; a
                // quality row is the text itself.
                text: typeof row.modelData === "string" ? row.modelData : row.modelData.text // qmllint disable compiler
                highlighted: ListView.isCurrentItem
                contentItem: Text {
                    text: row.text
                    textFormat: Text.PlainText
                    color: row.highlighted ? Theme.white : Theme.text
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: row.highlighted ? Theme.sheen : Theme.glass
                }
            }
        }

        popup: Popup {
            y: picker.height
            width: picker.width
            implicitHeight: Math.min(contentItem.implicitHeight + 2, 320) // qmllint disable compiler
            padding: 1
            contentItem: ListView {
                objectName: picker.objectName + "List"
                clip: true
                implicitHeight: contentHeight
                model: picker.popup.visible ? picker.delegateModel : null
                currentIndex: picker.highlightedIndex
                ScrollIndicator.vertical: ScrollIndicator {}
            }
            background: Rectangle {
                color: Theme.glass
                border.width: 1
                border.color: Theme.edge
                radius: 6
            }
        }
    }

    // A check box in the toolbar's look; it shows its object's state again
    // after every toggle, whatever the object made of the change.
    component ToolbarCheck: CheckBox {
        id: check

        property color ink: Theme.text
        property string toolTipText: ""

        hoverEnabled: true
        palette.base: Theme.void_
        palette.light: Theme.sheen
        palette.text: Theme.neon
        palette.mid: Theme.edge
        palette.windowText: Theme.text

        contentItem: Text {
            leftPadding: check.indicator.width + check.spacing
            verticalAlignment: Text.AlignVCenter
            text: check.text
            textFormat: Text.PlainText
            font: check.font
            color: check.ink
        }

        // Shown also while the box is disabled: then it says why.
        PlainToolTip {
            objectName: check.objectName.length > 0 ? check.objectName + "Tip" : ""
            visible: check.hovered && check.toolTipText.length > 0
            text: check.toolTipText
        }
    }

    // One of the replay lengths; checked while the buffer keeps exactly it.
    component BufferEntry: PlainMenuItem {
        id: lengthEntry
        required property ReplayBuffer buffer
        required property int seconds
        checkable: true
        checkedState: lengthEntry.buffer.maxDurationSeconds === lengthEntry.seconds
        onTriggered: lengthEntry.buffer.maxDurationSeconds = lengthEntry.seconds
    }

    ToolbarButton {
        objectName: "streamButton"
        text: toolbar.screenCapture.active ? qsTr("Stop stream") : qsTr("Start stream")
        onClicked: toolbar.screenCapture.active = !toolbar.screenCapture.active
    }

    PickerBox {
        id: screenPicker
        objectName: "monitorPicker"

        // The chosen monitor's name and row; the row only moves with it.
        property string monitorName: ""
        property int chosenIndex: -1

        width: Math.max(170, Math.min(300, toolbar.Window.width * 0.24))
        model: toolbar.screenCapture.monitors
        textRole: "text"
        onActivated: index => {
            // Through the desktop portal the last row is no monitor: it
            // asks the desktop to let the user choose again, and the row
            // shown stays the monitor being shared until the desktop answers.
            if (toolbar.screenCapture.monitors[index].asksPortal) {
                screenPicker.currentIndex = screenPicker.chosenIndex
                toolbar.screenCapture.chooseAnotherMonitor()
                return
            }
            screenPicker.monitorName = toolbar.screenCapture.monitors[index].name
            screenPicker.chosenIndex = index
        }
        onModelChanged: toolbar.reselectMonitor()
        Component.onCompleted: toolbar.reselectMonitor()
    }

    PickerBox {
        id: qualityPicker
        objectName: "qualityPicker"

        readonly property string toolTipText: { // qmllint disable compiler
            const current = toolbar.presets.find(p => p.name === toolbar.governor.qualityPreset)
            return current ? current.hint
                           : qsTr("Custom: tuned by hand. Pick a preset to reset fps, bitrate and resolution together")
        }

        width: 168
        model: toolbar.presets.map(p => p.name)
        displayText: qsTr("Quality: ") + toolbar.governor.qualityPreset
        rim: toolbar.governor.qualityPreset === "Custom" ? Theme.edge : Theme.neon
        // Every choice applies, also the preset already current.
        onActivated: index => toolbar.governor.applyPreset(toolbar.presets[index].name)

        PlainToolTip {
            objectName: "qualityTip"
            visible: qualityPicker.hovered && !qualityPicker.popup.visible
            text: qualityPicker.toolTipText
        }
    }

    ToolbarButton {
        id: recBtn
        objectName: "recordButton"
        text: toolbar.encoder.recording ? qsTr("\u25A0 Stop rec") : qsTr("\u25CF Record")
        rim: toolbar.encoder.recording ? Theme.danger : Theme.edge
        ink: toolbar.encoder.recording ? Theme.danger : Theme.text
        menu: recCtxMenu
        onClicked: toolbar.encoder.recording ? toolbar.encoder.stopRecording() : toolbar.encoder.startRecording()

        ContextMenu {
            id: recCtxMenu
            objectName: "recordMenu"
            title: qsTr("Recording Controls")

            PlainMenuItem {
                objectName: "record10Entry"
                text: qsTr("Record 10 Seconds (Auto-Stop)")
                enabled: !toolbar.encoder.recording
                onTriggered: toolbar.encoder.startRecording("", 10)
            }
            PlainMenuItem {
                objectName: "record30Entry"
                text: qsTr("Record 30 Seconds (Auto-Stop)")
                enabled: !toolbar.encoder.recording
                onTriggered: toolbar.encoder.startRecording("", 30)
            }
            PlainMenuItem {
                objectName: "record60Entry"
                text: qsTr("Record 60 Seconds (Auto-Stop)")
                enabled: !toolbar.encoder.recording
                onTriggered: toolbar.encoder.startRecording("", 60)
            }
            MenuSeparator {}
            PlainMenuItem {
                objectName: "recordFolderEntry"
                text: toolbar.encoder.outputPath !== "" ? qsTr("Open Recording Folder") : qsTr("Videos Folder")
                onTriggered: {
                    if (toolbar.encoder.outputPath !== "")
                        DesktopFiles.revealFile(toolbar.encoder.outputPath)
                    else
                        DesktopFiles.openVideosFolder()
                }
            }
        }
    }

    ToolbarButton {
        id: replayBtn
        objectName: "replayButton"
        readonly property bool filled: toolbar.replayBuffer.packetCount > 0
        text: qsTr("\u23EA Replay (%1s)").arg(toolbar.replayBuffer.bufferedSeconds)
        enabled: replayBtn.filled
        rim: replayBtn.filled ? Theme.neon : Theme.edge
        ink: replayBtn.filled ? Theme.neon : Theme.dim
        toolTipText: toolbar.replayBuffer.status
                     + (toolbar.replayBuffer.lastSavedFile !== "" ? "\n" + qsTr("Last: ")
                                                                    + toolbar.replayBuffer.lastSavedFile : "")
        menu: replayCtxMenu
        onClicked: toolbar.governor.operatorAction("SaveReplay")

        ContextMenu {
            id: replayCtxMenu
            objectName: "replayMenu"
            title: qsTr("Replay Buffer")

            PlainMenuItem {
                objectName: "saveReplayEntry"
                text: qsTr("Save Replay Now (F9)")
                enabled: replayBtn.filled
                onTriggered: toolbar.governor.operatorAction("SaveReplay")
            }
            MenuSeparator {}
            BufferEntry {
                objectName: "buffer15Entry"
                buffer: toolbar.replayBuffer
                seconds: 15
                text: qsTr("Buffer 15 seconds")
            }
            BufferEntry {
                objectName: "buffer30Entry"
                buffer: toolbar.replayBuffer
                seconds: 30
                text: qsTr("Buffer 30 seconds (Default)")
            }
            BufferEntry {
                objectName: "buffer60Entry"
                buffer: toolbar.replayBuffer
                seconds: 60
                text: qsTr("Buffer 60 seconds")
            }
            BufferEntry {
                objectName: "buffer120Entry"
                buffer: toolbar.replayBuffer
                seconds: 120
                text: qsTr("Buffer 120 seconds")
            }
            MenuSeparator {}
            PlainMenuItem {
                objectName: "clearReplayEntry"
                text: qsTr("Clear Replay Buffer (%1 MB)").arg(toolbar.replayBuffer.megabytes.toFixed(1))
                onTriggered: toolbar.replayBuffer.clear()
            }
        }
    }

    ToolbarButton {
        id: liveBtn
        objectName: "liveButton"
        readonly property bool running: toolbar.server.running
        readonly property bool haveLink: liveBtn.running && toolbar.server.urls.length > 0
        // A start that failed is told here, where it was pressed, until the
        // next start or stop; the server's words name the port and what to do.
        readonly property bool startFailed: toolbar.server.state === StreamServer.StartFailed
        text: liveBtn.running
              ? qsTr("\u25C9 Live (%1)%2").arg(toolbar.server.viewers)
                .arg(toolbar.server.latencyMs >= 0 ? "  " + toolbar.server.latencyMs + qsTr(" ms") : "")
              : qsTr("\u25CB Go live")
        rim: liveBtn.running ? Theme.neon : Theme.edge
        ink: liveBtn.running ? Theme.neon : Theme.text
        toolTipText: { // qmllint disable compiler
            if (liveBtn.startFailed)
                return toolbar.server.status
            if (!liveBtn.running)
                return ""
            let text = qsTr("Open on any device on your network:")
            for (const url of toolbar.server.urls)
                text += "\n" + url
            return text
        }
        menu: liveCtxMenu
        onClicked: liveBtn.running ? toolbar.server.stop() : toolbar.server.start()

        ContextMenu {
            id: liveCtxMenu
            objectName: "liveMenu"
            title: qsTr("LAN Stream Options")

            PlainMenuItem {
                objectName: "lanToggleEntry"
                text: liveBtn.running ? qsTr("Stop LAN Broadcast") : qsTr("Start LAN Broadcast")
                onTriggered: liveBtn.running ? toolbar.server.stop() : toolbar.server.start()
            }
            PlainMenuItem {
                objectName: "copyLinkEntry"
                text: qsTr("Copy Primary Stream URL")
                enabled: liveBtn.haveLink
                onTriggered: DesktopFiles.copyText(toolbar.server.urls[0])
            }
            PlainMenuItem {
                objectName: "openViewerEntry"
                text: qsTr("Open Web Viewer in Browser")
                enabled: liveBtn.haveLink
                onTriggered: toolbar.openUrl(toolbar.localLink())
            }
            MenuSeparator {}
            PlainMenuItem {
                objectName: "restartLanEntry"
                text: qsTr("Restart LAN Service")
                enabled: liveBtn.running
                // A new start makes a new viewer link.
                onTriggered: {
                    toolbar.server.stop()
                    toolbar.server.start()
                }
            }
        }
    }

    Text {
        id: linkLabel
        objectName: "linkLabel"
        visible: toolbar.server.running
        width: Math.min(linkLabel.implicitWidth, 220)
        height: 30
        text: toolbar.server.urls.length > 0 ? toolbar.server.urls[0] : ""
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font.underline: true
        color: Theme.neon

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: toolbar.openUrl(toolbar.localLink())
        }
    }

    ToolbarButton {
        objectName: "phoneButton"
        text: toolbar.phone.connected ? qsTr("\u25C9 Phone") : qsTr("\u25CB Phone cam")
        rim: toolbar.phone.connected ? Theme.neon : Theme.edge
        ink: toolbar.phone.connected ? Theme.neon : Theme.text
        onClicked: {
            if (!toolbar.phone.listening)
                toolbar.phone.start()
            toolbar.phonePopupRequested()
        }
    }

    ToolbarButton {
        id: camBtn
        objectName: "webcamButton"
        text: toolbar.webcam.active ? qsTr("\u25C9 Webcam") : qsTr("\u25CB Webcam")
        rim: toolbar.webcam.active ? Theme.neon : Theme.edge
        ink: toolbar.webcam.active ? Theme.neon : Theme.text
        toolTipText: toolbar.webcam.status + qsTr("  \u00B7  right-click: camera, mirror, corner / full")
        menu: camMenu
        onClicked: toolbar.webcam.active = !toolbar.webcam.active
        // A camera plugged in since the last look is listed.
        onMenuRequested: toolbar.webcam.refreshDevices()

        // The toolkit's plain menu, with plain-text entries.
        Menu {
            id: camMenu
            objectName: "camMenu"
            delegate: PlainMenuItem {}

            MenuSeparator {}
            PlainMenuItem {
                objectName: "mirrorEntry"
                text: qsTr("Mirror (selfie view)")
                checkable: true
                checkedState: toolbar.webcam.mirror
                // The setting is flipped; the webcam's mirror follows it.
                onTriggered: toolbar.webcamPrefs.mirror = !toolbar.webcamPrefs.mirror // qmllint disable compiler
            }
        }
    }

    // The cameras as last listed, at the top of the camera menu.
    Instantiator {
        model: toolbar.webcam.devices
        delegate: PlainMenuItem {
            id: cameraEntry
            required property string modelData
            // Handed in when the entry is added: a delegate with model roles
            // sees nothing of the file around it.
            property WebcamSource camera: null
            property var prefs: null
            objectName: "cameraEntry"
            text: cameraEntry.modelData
            checkable: true
            checkedState: cameraEntry.camera !== null && cameraEntry.camera.deviceName === cameraEntry.modelData
            // Only a camera the operator picks is saved.
            onTriggered: {
                cameraEntry.prefs.deviceName = cameraEntry.modelData // qmllint disable compiler
                cameraEntry.camera.deviceName = cameraEntry.modelData
                cameraEntry.camera.active = true
            }
        }
        onObjectAdded: (index, object) => {
            object.camera = toolbar.webcam
            object.prefs = toolbar.webcamPrefs
            camMenu.insertItem(index, object)
        }
        // Taken, not removed: the instantiator destroys its own objects.
        onObjectRemoved: (index, object) => toolbar.takeFrom(camMenu, object)
    }

    // The eight placements of the camera picture, after the mirror entry;
    // their numbers are the camera keys.
    Instantiator {
        model: toolbar.screenCapture.positionNames()
        delegate: PlainMenuItem {
            id: placementEntry
            required property string modelData
            required property int index
            property DesktopDuplicator capture: null
            objectName: "placementEntry" + placementEntry.index
            text: placementEntry.modelData + "\t" + qsTr("Ctrl+Alt+") + (placementEntry.index + 1)
            checkable: true
            checkedState: placementEntry.capture !== null
                          && placementEntry.capture.overlayLayout === placementEntry.index
            onTriggered: placementEntry.capture.overlayLayout = placementEntry.index
        }
        onObjectAdded: (index, object) => {
            object.capture = toolbar.screenCapture
            camMenu.addItem(object)
        }
        onObjectRemoved: (index, object) => toolbar.takeFrom(camMenu, object)
    }

    function takeFrom(menu, object) { // qmllint disable compiler
        for (let i = 0; i < menu.count; ++i) { // qmllint disable compiler
            if (menu.itemAt(i) === object) {
                menu.takeItem(i)
                return
            }
        }
    }

    PhonePlacementSwitch {
        objectName: "phoneSwitch"
        visible: toolbar.phone.listening
        phone: toolbar.phone
        screenCapture: toolbar.screenCapture
    }

    ToolbarCheck {
        id: cursorCheck
        objectName: "cursorCheck"
        text: qsTr("Cursor")
        checked: toolbar.screenCapture.showCursor
        onToggled: {
            toolbar.screenCapture.showCursor = cursorCheck.checked
            cursorCheck.checked = Qt.binding(() => toolbar.screenCapture.showCursor)
        }
    }

    ToolbarCheck {
        id: clicksCheck
        objectName: "clicksCheck"
        text: qsTr("Clicks")
        checked: toolbar.capturePrefs.highlightClicks // qmllint disable compiler
        toolTipText: qsTr("Show a ring on mouse clicks in the stream (left purple, right amber)")
        onToggled: {
            toolbar.capturePrefs.highlightClicks = clicksCheck.checked // qmllint disable compiler
            clicksCheck.checked = Qt.binding(() => toolbar.capturePrefs.highlightClicks)
        }
    }

    ToolbarCheck {
        id: hideCheck
        objectName: "hideCheck"
        // Not on a Wayland desktop, which shares the whole screen: there the
        // box is off and says why, and the stored choice waits for X11.
        readonly property bool possible: toolbar.appControl.hideFromCaptureAvailable // qmllint disable compiler
        text: qsTr("Hide from capture")
        enabled: hideCheck.possible
        checked: hideCheck.possible && toolbar.appControl.hideFromCapture // qmllint disable compiler
        // Amber: the window may be in the stream.
        ink: !hideCheck.possible ? Theme.disabledText
                                 : hideCheck.checked && toolbar.appControl.captureAffinityOk ? Theme.text : "#ffb35c" // qmllint disable compiler
        toolTipText: CaptureHints.hideFromCapture(hideCheck.possible, toolbar.appControl.captureAffinityOk, // qmllint disable compiler
                                                  hideCheck.checked)
        onToggled: {
            toolbar.appControl.hideFromCapture = hideCheck.checked // qmllint disable compiler
            hideCheck.checked = Qt.binding(() => hideCheck.possible && toolbar.appControl.hideFromCapture) // qmllint disable compiler
        }
    }

    // The two meters in one cell, so a wrapping toolbar never parts them.
    Column {
        objectName: "meters"
        spacing: 2

        LevelMeter {
            objectName: "desktopMeter"
            width: 230
            height: 18
            src: toolbar.systemAudio
            label: qsTr("Desktop")
        }
        LevelMeter {
            objectName: "micMeter"
            width: 230
            height: 18
            src: toolbar.micAudio
            label: qsTr("Mic")
        }
    }
}
