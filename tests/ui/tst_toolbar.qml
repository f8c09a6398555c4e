import QtQuick
import QtQuick.Controls.Basic
import QtMultimedia
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The toolbar on real backend objects: servers on free ports, a capture of
// the test display, a recorder, a live encoder filling the replay buffer, a
// governor that audits, the phone camera, a webcam without a camera, a file
// manager on the session bus and monitors made on the display with xrandr.
// What counts is what the controls show for each state and what their clicks
// and menu entries do to the objects.
Item {
    id: root
    width: 1040
    height: 700

    ToolRunner {
        id: tools
    }
    // Another program on a port the viewer is told to use.
    PortHolder {
        id: portHolder
    }
    FileManagerStandIn {
        id: fileManager
    }

    // The capture runs only with somewhere to show its frames.
    VideoOutput {
        id: sinkView
        x: 870
        y: 600
        width: 160
        height: 90
    }

    DesktopDuplicator {
        id: capture
        maxFps: 15
        active: false
        videoSink: sinkView.videoSink
        outputIndex: toolbar.monitorIndex
    }
    StreamEncoder {
        id: encoder
        bitrateKbps: 2000
        source: capture
    }
    StreamEncoder {
        id: liveEncoder
        hevc: false
        source: capture
    }
    ReplayBuffer {
        id: replay
        active: true
        maxDurationSeconds: 30
        encoder: liveEncoder
    }
    StreamServer {
        id: server
        httpPort: 0
        wsPort: 0
        encoder: liveEncoder
    }
    Governor {
        id: governor
        capture: capture
        liveEncoder: liveEncoder
        server: server
        replayBuffer: replay
    }
    PhoneCamera {
        id: phone
        // The local test page takes the next port: both free in the test's
        // own network namespace.
        httpsPort: 18443
        overlayInStream: true
        composite: capture
    }
    WebcamSource {
        id: webcam
        deviceName: webcamPrefs.deviceName
        mirror: webcamPrefs.mirror
    }
    AudioCapture {
        id: systemAudio
    }
    AudioCapture {
        id: micAudio
        microphone: true
    }
    // The settings blocks' values the toolbar writes.
    QtObject {
        id: capturePrefs
        property bool highlightClicks: false
    }
    QtObject {
        id: webcamPrefs
        property string deviceName: ""
        property bool mirror: true
    }
    // The shell's controller, whose capture exclusion a test can refuse.
    QtObject {
        id: shell
        property bool hideFromCapture: true
        property bool captureAffinityOk: true
        property bool hideFromCaptureAvailable: true
    }

    Toolbar {
        id: toolbar
        x: 10
        y: 10
        width: 1020
        screenCapture: capture
        encoder: encoder
        replayBuffer: replay
        server: server
        governor: governor
        phone: phone
        webcam: webcam
        appControl: shell
        systemAudio: systemAudio
        micAudio: micAudio
        capturePrefs: capturePrefs
        webcamPrefs: webcamPrefs
    }

    SignalSpy {
        id: popupSpy
        target: toolbar
        signalName: "phonePopupRequested"
    }

    // Every value the toolbar handed to the capture, in order.
    property var monitorHistory: []
    Connections {
        target: toolbar
        function onMonitorIndexChanged() {
            root.monitorHistory.push(toolbar.monitorIndex)
        }
    }

    component ToolbarCase: TestCase {
        when: windowShown

        function control(name) {
            const found = findChild(toolbar, name)
            verify(found !== null, name)
            return found
        }

        // The entries of a menu with this object name.
        function entry(menu, name) {
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.objectName === name)
                    return item
            }
            fail("no entry " + name)
            return null
        }

        function openMenu(button, menu) {
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton)
            tryCompare(menu, "opened", true)
            waitForRendering(menu.contentItem)
        }

        // A row of an open drop-down's list, once the list has made it: on a
        // busy machine the list lays out a little after the popup opened.
        function popupRow(picker, index) {
            const list = picker.popup.contentItem
            tryVerify(function () { return list.itemAtIndex(index) !== null }, 5000, "no row " + index)
            return list.itemAtIndex(index)
        }

        function closeMenu(menu) {
            menu.close()
            tryCompare(menu, "visible", false)
        }

        function choose(menu, item) {
            mouseClick(item)
            tryCompare(menu, "visible", false)
        }

        // The drawn text of a control or entry: the Text in its content.
        function drawnText(item) {
            const content = item.contentItem
            if (content.textFormat !== undefined)
                return content
            for (let i = 0; i < content.children.length; ++i) {
                if (content.children[i].textFormat !== undefined)
                    return content.children[i]
            }
            return null
        }
    }

    ToolbarCase {
        name: "ToolbarButtons"

        function cleanup() {
            if (encoder.recording)
                encoder.stopRecording()
            tryCompare(encoder, "recording", false, 10000)
            liveEncoder.stopStreaming()
            replay.clear()
            capture.constantFrameRate = false
            server.stop()
            server.httpPort = 0
            server.wsPort = 0
            fileManager.stop()
            capture.active = false
        }

        function test_streamButton() {
            const button = control("streamButton")
            compare(button.text, "Start stream")
            mouseClick(button)
            verify(capture.active)
            compare(button.text, "Stop stream")
            mouseClick(button)
            verify(!capture.active)
            compare(button.text, "Start stream")
        }

        // A share the user ended on the desktop leaves nothing to stop: one
        // press starts it again (and the desktop asks again).
        function test_streamButtonAfterTheShareEnded() {
            const button = control("streamButton")
            fixture.scriptCapture({ open: "declined",
                                    failure: "Screen sharing was declined on the desktop; Start stream asks again" })
            mouseClick(button)
            tryCompare(capture, "state", DesktopDuplicator.Ended)
            verify(!capture.active)
            compare(button.text, "Start stream")
            fixture.scriptCapture({ steps: "change" })
            mouseClick(button)
            tryCompare(capture, "state", DesktopDuplicator.Capturing)
            compare(button.text, "Stop stream")
            fixture.unscriptCapture()
        }

        // With the capture stopped the recorder waits for a first frame; the
        // timed entries are off exactly while it records.
        function test_recordButtonAndTimedEntries() {
            const button = control("recordButton")
            const menu = toolbar.recCtxMenu
            compare(button.text, "\u25CF Record")
            verify(Qt.colorEqual(button.color, Theme.text))
            openMenu(button, menu)
            compare(menu.title, "Recording Controls")
            for (const name of ["record10Entry", "record30Entry", "record60Entry"])
                verify(entry(menu, name).enabled, name)
            compare(entry(menu, "recordFolderEntry").text, encoder.outputPath === "" ? "Videos Folder"
                                                                                      : "Open Recording Folder")
            closeMenu(menu)

            mouseClick(button)
            tryCompare(encoder, "recording", true)
            compare(button.text, "\u25A0 Stop rec")
            verify(Qt.colorEqual(button.color, "#ff6b9a"))
            verify(Qt.colorEqual(button.rim, "#ff6b9a"))
            compare(encoder.status, "Waiting for first frame\u2026")
            openMenu(button, menu)
            for (const name of ["record10Entry", "record30Entry", "record60Entry"])
                verify(!entry(menu, name).enabled, name)
            closeMenu(menu)

            mouseClick(button)
            tryCompare(encoder, "recording", false)
            compare(encoder.status, "Stopped before the first picture; no file was written")
            compare(button.text, "\u25CF Record")

            // A timed start from the menu is stopped by the same button.
            openMenu(button, menu)
            choose(menu, entry(menu, "record10Entry"))
            tryCompare(encoder, "recording", true)
            mouseClick(button)
            tryCompare(encoder, "recording", false)
        }

        // Without a recording the entry opens the Videos folder (made when
        // missing); after one it shows the file in the file manager.
        function test_folderEntry() {
            const menu = toolbar.recCtxMenu
            const button = control("recordButton")
            if (encoder.outputPath === "") {
                const before = fixture.openedUrls().length
                openMenu(button, menu)
                compare(entry(menu, "recordFolderEntry").text, "Videos Folder")
                choose(menu, entry(menu, "recordFolderEntry"))
                const opened = fixture.openedUrls()
                compare(opened.length, before + 1)
                compare(fixture.localFileOf(opened[opened.length - 1]), testHome + "/Videos")
            }
            verify(fileManager.start())
            capture.active = true
            mouseClick(button)
            tryCompare(encoder, "recording", true)
            tryVerify(() => encoder.framesEncoded > 0, 10000, encoder.status)
            mouseClick(button)
            tryCompare(encoder, "recording", false, 10000)
            compare(encoder.state, StreamEncoder.Saved, encoder.status)
            verify(fixture.isFile(encoder.outputPath), encoder.outputPath)
            openMenu(button, menu)
            compare(entry(menu, "recordFolderEntry").text, "Open Recording Folder")
            choose(menu, entry(menu, "recordFolderEntry"))
            tryVerify(() => fileManager.shown.map(uri => fixture.localFileOf(uri)).indexOf(encoder.outputPath) >= 0,
                      5000)
        }

        // With the live encoder streaming the buffer fills: the button counts
        // its seconds, saves through the governor and names the saved file.
        function test_filledReplayButton() {
            const button = control("replayButton")
            // A still desktop gives few frames; the buffer reports its
            // figures every 15 packets.
            capture.constantFrameRate = true
            capture.active = true
            liveEncoder.startStreaming()
            tryVerify(() => button.enabled && replay.bufferedSeconds >= 1, 15000, replay.status)
            const shown = /^\u23EA Replay \((\d+)s\)$/.exec(button.text)
            verify(shown !== null, button.text)
            verify(Number(shown[1]) <= replay.bufferedSeconds, button.text)
            verify(Qt.colorEqual(button.color, Theme.neon))
            verify(Qt.colorEqual(button.rim, Theme.neon))
            openMenu(button, toolbar.replayCtxMenu)
            verify(entry(toolbar.replayCtxMenu, "saveReplayEntry").enabled)
            closeMenu(toolbar.replayCtxMenu)

            mouseClick(button)
            tryVerify(() => replay.lastSavedFile !== "", 10000, replay.status)
            verify(fixture.isFile(replay.lastSavedFile))
            compare(button.toolTipText, replay.status + "\nLast: " + replay.lastSavedFile)
            const saves = fixture.auditLines(governor.auditPath).filter(
                line => line.type === "SaveReplay" && line.origin === "operator" && line.applied)
            verify(saves.length > 0)

            liveEncoder.stopStreaming()
            openMenu(button, toolbar.replayCtxMenu)
            choose(toolbar.replayCtxMenu, entry(toolbar.replayCtxMenu, "clearReplayEntry"))
            compare(replay.packetCount, 0)
            verify(!button.enabled)
            compare(button.text, "\u23EA Replay (0s)")
        }

        // No packet yet: disabled, dim, and a right click opens nothing.
        function test_emptyReplayButton() {
            const button = control("replayButton")
            compare(replay.packetCount, 0)
            compare(button.text, "\u23EA Replay (0s)")
            verify(!button.enabled)
            verify(Qt.colorEqual(button.color, Theme.dim))
            verify(Qt.colorEqual(button.rim, Theme.edge))
            mouseClick(button, button.width / 2, button.height / 2, Qt.RightButton)
            wait(100) // nothing to wait for: a menu opened anyway would be visible by now
            verify(!toolbar.replayCtxMenu.visible)
        }

        function test_liveButtonLinkAndMenu() {
            const button = control("liveButton")
            const link = control("linkLabel")
            const menu = toolbar.liveCtxMenu
            compare(button.text, "\u25CB Go live")
            verify(!link.visible)
            openMenu(button, menu)
            compare(menu.title, "LAN Stream Options")
            compare(entry(menu, "lanToggleEntry").text, "Start LAN Broadcast")
            verify(!entry(menu, "copyLinkEntry").enabled)
            verify(!entry(menu, "openViewerEntry").enabled)
            verify(!entry(menu, "restartLanEntry").enabled)
            closeMenu(menu)

            mouseClick(button)
            tryCompare(server, "running", true)
            verify(server.urls.length > 0)
            // No viewer, no latency yet.
            compare(button.text, "\u25C9 Live (0)")
            verify(Qt.colorEqual(button.color, Theme.neon))
            verify(link.visible)
            compare(link.text, server.urls[0])
            verify(link.width <= 220)
            compare(button.toolTipText, "Open on any device on your network:\n" + server.urls.join("\n"))

            fixture.clearClipboard()
            openMenu(button, menu)
            compare(entry(menu, "lanToggleEntry").text, "Stop LAN Broadcast")
            choose(menu, entry(menu, "copyLinkEntry"))
            compare(fixture.clipboardText(), server.urls[0])

            // The browser gets the local-host link, from the menu and the label.
            const localLink = server.urls[server.urls.length - 1]
            let before = fixture.openedUrls().length
            openMenu(button, menu)
            choose(menu, entry(menu, "openViewerEntry"))
            mouseClick(link)
            let opened = fixture.openedUrls()
            compare(opened.length, before + 2)
            compare(opened[opened.length - 2], localLink)
            compare(opened[opened.length - 1], localLink)

            // A restart gives a new link.
            const firstLink = server.urls[0]
            openMenu(button, menu)
            choose(menu, entry(menu, "restartLanEntry"))
            tryCompare(server, "running", true)
            verify(server.urls[0] !== firstLink)
            compare(link.text, server.urls[0])

            mouseClick(button)
            tryCompare(server, "running", false)
            compare(button.text, "\u25CB Go live")
            verify(!link.visible)
        }

        // Another program on the page's or the stream's port: the button
        // says why where it was pressed, with the port and what to do, and
        // nothing claims to be live; a press with the port free clears it.
        function test_liveButtonTellsAFailedStart_data() {
            return [{tag: "page port", field: "httpPort"}, {tag: "stream port", field: "wsPort"}]
        }
        function test_liveButtonTellsAFailedStart(data) {
            const button = control("liveButton")
            verify(portHolder.hold())
            server[data.field] = portHolder.port
            mouseClick(button)
            compare(server.state, StreamServer.StartFailed)
            verify(!server.running)
            compare(server.urls.length, 0)
            compare(button.text, "\u25CB Go live")
            verify(Qt.colorEqual(button.color, Theme.text))
            verify(!control("linkLabel").visible)
            compare(button.toolTipText, "Could not go live: port " + portHolder.port + " is in use by another "
                    + "program. Close it, or free the port, then try again.")
            // Pressed again while the port is still taken: told again.
            mouseClick(button)
            compare(server.state, StreamServer.StartFailed)
            verify(button.toolTipText.includes(String(portHolder.port)), button.toolTipText)

            portHolder.release()
            mouseClick(button)
            tryCompare(server, "running", true)
            compare(server.state, StreamServer.Running)
            compare(button.toolTipText, "Open on any device on your network:\n" + server.urls.join("\n"))
            mouseClick(button)
            tryCompare(server, "running", false)
            compare(server.state, StreamServer.Off)
            compare(button.toolTipText, "")
        }

        function test_phoneButtonStartsAndAsksForThePopup() {
            const button = control("phoneButton")
            compare(button.text, "\u25CB Phone cam")
            popupSpy.clear()
            verify(!phone.listening)
            mouseClick(button)
            tryCompare(phone, "listening", true, 10000, phone.status)
            compare(popupSpy.count, 1)
            verify(control("phoneSwitch").visible)
            // Listening already: only the popup again.
            mouseClick(button)
            compare(popupSpy.count, 2)
            verify(phone.listening)
            phone.stop()
            verify(!control("phoneSwitch").visible)
        }

        function test_webcamButton() {
            const button = control("webcamButton")
            compare(button.text, "\u25CB Webcam")
            compare(button.toolTipText, webcam.status + "  \u00B7  right-click: camera, mirror, corner / full")
            if (webcam.devices.length > 0)
                skip("a camera is attached to this machine")
            // Without a camera the click turns it on and the webcam gives up.
            mouseClick(button)
            tryCompare(webcam, "active", false)
            compare(webcam.status, "No camera found")
            compare(button.text, "\u25CB Webcam")
        }
    }

    ToolbarCase {
        name: "ReplayMenu"

        function cleanup() {
            replay.maxDurationSeconds = 30
            closeMenu(toolbar.replayCtxMenu)
        }

        function checkedLengths() {
            let checked = []
            for (const n of [15, 30, 60, 120]) {
                if (entry(toolbar.replayCtxMenu, "buffer" + n + "Entry").checked)
                    checked.push(n)
            }
            return checked
        }

        // The button takes no right click while the buffer is empty, so the
        // menu is opened directly here.
        function openReplayMenu() {
            toolbar.replayCtxMenu.popup(control("replayButton"), 0, 0)
            tryCompare(toolbar.replayCtxMenu, "opened", true)
            waitForRendering(toolbar.replayCtxMenu.contentItem)
        }

        function test_lengthChecks_data() {
            return [
                {tag: "default", length: 30, checked: [30]},
                {tag: "15", length: 15, checked: [15]},
                {tag: "not in the menu", length: 45, checked: []}
            ]
        }

        function test_lengthChecks(data) {
            replay.maxDurationSeconds = data.length
            openReplayMenu()
            compare(toolbar.replayCtxMenu.title, "Replay Buffer")
            compare(checkedLengths(), data.checked)
            verify(!entry(toolbar.replayCtxMenu, "saveReplayEntry").enabled)
            compare(entry(toolbar.replayCtxMenu, "clearReplayEntry").text,
                    "Clear Replay Buffer (" + replay.megabytes.toFixed(1) + " MB)")
        }

        // Choosing the checked length keeps it checked; another moves the mark.
        function test_choosingLengths_data() {
            return [
                {tag: "the checked one", from: 30, pick: 30, text: "Buffer 30 seconds (Default)"},
                {tag: "a longer one", from: 30, pick: 120, text: "Buffer 120 seconds"},
                {tag: "from outside the menu", from: 45, pick: 15, text: "Buffer 15 seconds"}
            ]
        }

        function test_choosingLengths(data) {
            replay.maxDurationSeconds = data.from
            openReplayMenu()
            const item = entry(toolbar.replayCtxMenu, "buffer" + data.pick + "Entry")
            compare(item.text, data.text)
            choose(toolbar.replayCtxMenu, item)
            compare(replay.maxDurationSeconds, data.pick)
            compare(checkedLengths(), [data.pick])
            openReplayMenu()
            compare(checkedLengths(), [data.pick])
        }
    }

    ToolbarCase {
        name: "QualityPicker"

        function openPicker() {
            const picker = toolbar.qualityPicker
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            waitForRendering(picker.popup.contentItem)
        }

        function pick(name) {
            const picker = toolbar.qualityPicker
            openPicker()
            const index = picker.model.indexOf(name)
            verify(index >= 0, name)
            mouseClick(popupRow(picker, index))
            tryCompare(picker.popup, "visible", false)
        }

        function auditedPresets(name) {
            return fixture.auditLines(governor.auditPath).filter(
                line => line.why === "quality preset " + name).length
        }

        function test_customThenPreset() {
            const picker = toolbar.qualityPicker
            const presets = governor.presetList()
            compare(picker.model, presets.map(p => p.name))
            compare(governor.qualityPreset, "Custom")
            compare(picker.text, "Quality: Custom")
            verify(Qt.colorEqual(picker.rim, Theme.edge))
            compare(picker.toolTipText,
                    "Custom: tuned by hand. Pick a preset to reset fps, bitrate and resolution together")

            const chosen = presets[presets.length - 1]
            pick(chosen.name)
            compare(governor.qualityPreset, chosen.name)
            compare(picker.text, "Quality: " + chosen.name)
            compare(drawnText(picker).text, "Quality: " + chosen.name)
            verify(Qt.colorEqual(picker.rim, Theme.neon))
            compare(picker.toolTipText, chosen.hint)

            // The current preset chosen again is applied again.
            const applied = auditedPresets(chosen.name)
            verify(applied > 0)
            pick(chosen.name)
            tryVerify(() => auditedPresets(chosen.name) > applied)

            // Hovered, the closed box shows the preset's hint.
            mouseMove(picker, picker.width / 2, picker.height / 2)
            const tip = findChild(picker, "qualityTip")
            tryCompare(tip, "visible", true)
            compare(tip.text, chosen.hint)
            mouseMove(root, root.width - 2, root.height - 2)
        }
    }

    ToolbarCase {
        name: "CameraMenu"

        function cleanup() {
            capture.overlayLayout = 0
            webcamPrefs.mirror = true
            closeMenu(toolbar.camMenu)
        }

        function test_withoutCamera() {
            const menu = toolbar.camMenu
            openMenu(control("webcamButton"), menu)
            if (webcam.devices.length > 0)
                skip("a camera is attached to this machine")
            verify(menu.itemAt(0) instanceof MenuSeparator)
            compare(menu.itemAt(1).objectName, "mirrorEntry")
            compare(menu.itemAt(1).text, "Mirror (selfie view)")
            const names = capture.positionNames()
            compare(menu.count, 2 + names.length)
            for (let i = 0; i < names.length; ++i)
                compare(menu.itemAt(2 + i).text, names[i] + "\tCtrl+Alt+" + (i + 1))
        }

        function test_placements_data() {
            return [
                {tag: "corner again", from: 0, pick: 0},
                {tag: "bottom left", from: 0, pick: 4},
                {tag: "big centre from full", from: 1, pick: 7}
            ]
        }

        // The chosen placement is the only one checked, also when it was
        // checked before.
        function test_placements(data) {
            const menu = toolbar.camMenu
            capture.overlayLayout = data.from
            openMenu(control("webcamButton"), menu)
            choose(menu, entry(menu, "placementEntry" + data.pick))
            compare(capture.overlayLayout, data.pick)
            openMenu(control("webcamButton"), menu)
            for (let i = 0; i < 8; ++i)
                compare(entry(menu, "placementEntry" + i).checked, i === data.pick, "placement " + i)
        }

        function test_mirror() {
            const menu = toolbar.camMenu
            openMenu(control("webcamButton"), menu)
            verify(entry(menu, "mirrorEntry").checked)
            choose(menu, entry(menu, "mirrorEntry"))
            verify(!webcamPrefs.mirror)
            verify(!webcam.mirror)
            openMenu(control("webcamButton"), menu)
            verify(!entry(menu, "mirrorEntry").checked)
            choose(menu, entry(menu, "mirrorEntry"))
            verify(webcam.mirror)
        }
    }

    ToolbarCase {
        name: "PhoneSwitch"

        function initTestCase() {
            verify(phone.start(), phone.status)
            tryCompare(control("phoneSwitch"), "visible", true)
        }
        function cleanupTestCase() {
            phone.stop()
            phone.overlayInStream = true
            capture.overlayLayout = 0
        }

        function segments() {
            return ["phoneSwitchOff", "phoneSwitchCorner", "phoneSwitchFull"].map(name => control(name))
        }

        function test_rows_data() {
            return [
                {tag: "off", inStream: false, layout: 0, on: [true, false, false]},
                {tag: "corner", inStream: true, layout: 0, on: [false, true, false]},
                {tag: "full", inStream: true, layout: 1, on: [false, false, true]},
                {tag: "bottom left", inStream: true, layout: 4, on: [false, false, false]},
                {tag: "off at full", inStream: false, layout: 1, on: [true, false, false]}
            ]
        }

        function test_rows(data) {
            phone.overlayInStream = data.inStream
            capture.overlayLayout = data.layout
            const parts = segments()
            for (let i = 0; i < parts.length; ++i) {
                compare(parts[i].on, data.on[i], parts[i].objectName)
                verify(Qt.colorEqual(parts[i].color, data.on[i] ? Theme.neon : Theme.void_), parts[i].objectName)
            }
            // Adjoining (placed at the next polish, as a bold label widens).
            tryCompare(parts[1], "x", parts[0].x + parts[0].width)
            tryCompare(parts[2], "x", parts[1].x + parts[1].width)
        }

        function test_taps_data() {
            return [
                {tag: "corner from bottom left", inStream: true, layout: 4, tap: 1, wantInStream: true, wantLayout: 0},
                {tag: "full from off", inStream: false, layout: 0, tap: 2, wantInStream: true, wantLayout: 1},
                {tag: "off keeps the placement", inStream: true, layout: 1, tap: 0, wantInStream: false,
                 wantLayout: 1}
            ]
        }

        function test_taps(data) {
            phone.overlayInStream = data.inStream
            capture.overlayLayout = data.layout
            mouseClick(segments()[data.tap])
            compare(phone.overlayInStream, data.wantInStream)
            compare(capture.overlayLayout, data.wantLayout)
            verify(segments()[data.tap].on)
        }
    }

    ToolbarCase {
        name: "CheckBoxes"

        // The sizes a test narrowed the window from, put back whatever its end.
        property var widthsBefore: null

        function cleanup() {
            if (widthsBefore !== null) {
                toolbar.width = widthsBefore.toolbar
                root.Window.window.width = widthsBefore.window
                root.width = widthsBefore.root
                widthsBefore = null
            }
            shell.hideFromCapture = true
            shell.captureAffinityOk = true
            shell.hideFromCaptureAvailable = true
            capture.showCursor = true
            capturePrefs.highlightClicks = false
        }

        function test_cursorAndClicks() {
            const cursor = control("cursorCheck")
            const clicks = control("clicksCheck")
            compare(cursor.checked, capture.showCursor)
            mouseClick(cursor)
            compare(capture.showCursor, cursor.checked)
            // Changed elsewhere (the Stream menu, the sources rail): followed.
            capture.showCursor = !capture.showCursor
            compare(cursor.checked, capture.showCursor)

            verify(!clicks.checked)
            mouseClick(clicks)
            verify(capturePrefs.highlightClicks)
            capturePrefs.highlightClicks = false
            verify(!clicks.checked)
            compare(clicks.toolTipText, "Show a ring on mouse clicks in the stream (left purple, right amber)")
        }

        function test_hideFromCapture_data() {
            return [
                {tag: "hidden", possible: true, hide: true, ok: true, amber: false,
                 tip: "TavrelStream is left out of its own stream; other capture programs on X11 still see it"},
                {tag: "shown", possible: true, hide: false, ok: true, amber: true,
                 tip: "TavrelStream shows up in captures and screen shares, including its own"},
                {tag: "refused", possible: true, hide: true, ok: false, amber: true,
                 tip: "TavrelStream could not be left out of its own capture and may appear in the stream"},
                // The stored choice stays for an X11 session; here the box is
                // off, cannot be ticked and says why.
                {tag: "Wayland desktop", possible: false, hide: true, ok: true, amber: false,
                 tip: "Not possible on a Wayland desktop: it shares the whole screen, TavrelStream's window too. "
                      + "Keep the window on another monitor, or share the output window instead"}
            ]
        }

        function test_hideFromCapture(data) {
            const hide = control("hideCheck")
            shell.hideFromCaptureAvailable = data.possible
            shell.hideFromCapture = data.hide
            shell.captureAffinityOk = data.ok
            compare(hide.checked, data.possible && data.hide)
            compare(hide.enabled, data.possible)
            compare(hide.toolTipText, data.tip)
            verify(Qt.colorEqual(hide.ink, !data.possible ? Theme.disabledText : data.amber ? "#ffb35c" : Theme.text))
            // The reason shows on the box, also while it is disabled.
            const tip = findChild(hide, "hideCheckTip")
            mouseMove(hide, hide.width / 2, hide.height / 2)
            tryVerify(() => tip.visible, 5000)
            compare(tip.text, data.tip)
            mouseClick(hide)
            compare(shell.hideFromCapture, data.possible ? !data.hide : data.hide)
            compare(hide.checked, data.possible && !data.hide)
            mouseMove(root, 1, 1)
            tryVerify(() => !tip.visible, 5000)
        }

        function test_longReasonStaysInTheWindow_data() {
            return [
                {tag: "640 px", widthPx: 640},
                {tag: "960 px", widthPx: 960}
            ]
        }

        // The Wayland reason is a long sentence: in a narrow window it wraps
        // within the window instead of running off its edge on one line.
        function test_longReasonStaysInTheWindow(data) {
            const window = root.Window.window
            widthsBefore = {root: root.width, window: window.width, toolbar: toolbar.width}
            root.width = data.widthPx
            window.width = data.widthPx
            toolbar.width = data.widthPx - 20
            shell.hideFromCaptureAvailable = false
            const hide = control("hideCheck")
            const tip = findChild(hide, "hideCheckTip")
            // The toolbar lays its rows out again for the new width: the
            // pointer goes where the box is once it has come to rest.
            let last = null
            tryVerify(() => {
                const at = hide.mapToItem(null, hide.width / 2, hide.height / 2)
                const settled = last !== null && at.x === last.x && at.y === last.y
                last = at
                if (settled)
                    mouseMove(hide, hide.width / 2, hide.height / 2)
                return settled && tip.visible
            }, 10000, "no tip on the box")
            verify(last.x > 0 && last.x < data.widthPx, "the box is at " + last.x)
            tryVerify(() => tip.opened, 5000)
            const words = tip.contentItem
            compare(words.text, hide.toolTipText)
            const box = words.mapToItem(null, 0, 0, words.width, words.height)
            verify(box.x >= 0 && box.x + box.width <= window.width,
                   "the tip spans " + box.x + " to " + (box.x + box.width) + " of " + window.width)
            verify(words.lineCount > 1, "one line of " + words.implicitWidth + " px")
            verify(words.contentWidth <= words.width + 1, words.contentWidth + " in " + words.width)
            verify(tip.height >= words.contentHeight, "the last line is cut")
            mouseMove(root, 1, 1)
            tryVerify(() => !tip.visible, 5000)
        }
    }

    // Monitors made on the test display: RandR 1.5 monitors are what the
    // capture lists, and any program on the display may add or name one.
    ToolbarCase {
        name: "MonitorPicker"

        property var made: []

        function xrandr(args) {
            const result = tools.run("xrandr", ["-d", tools.env("DISPLAY")].concat(args))
            verify(result.code === 0, result.err)
        }
        // The first takes the screen's output, so the server's automatic
        // whole-screen monitor goes away.
        function addMonitor(name, geometry) {
            xrandr(["--setmonitor", name, geometry, made.length === 0 ? "screen" : "none"])
            made.push(name)
        }
        function removeMonitor(name) {
            xrandr(["--delmonitor", name])
            made.splice(made.indexOf(name), 1)
        }
        function cleanup() {
            for (const name of made.slice().reverse())
                tools.run("xrandr", ["-d", tools.env("DISPLAY"), "--delmonitor", name])
            made = []
            capture.refreshOutputs()
        }

        function rowOf(name) {
            const rows = capture.outputs
            for (let i = 0; i < rows.length; ++i) {
                if (rows[i].startsWith(name + "  "))
                    return i
            }
            return -1
        }

        function pickRow(index) {
            const picker = toolbar.screenPicker
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            waitForRendering(picker.popup.contentItem)
            mouseClick(popupRow(picker, index))
            tryCompare(picker.popup, "visible", false)
        }

        function test_width() {
            compare(toolbar.screenPicker.width, Math.max(170, Math.min(300, root.Window.width * 0.24)))
        }

        // Row 2 chosen; a third monitor and a refresh leave the capture on
        // it; once it is gone the first row is taken and the log says so.
        function test_sameMonitorAfterTheListChanges() {
            addMonitor("uiLeft", "1280/340x1080/290+0+0")
            addMonitor("uiRight", "1280/340x1080/290+1280+0")
            capture.refreshOutputs()
            const right = rowOf("uiRight")
            verify(right >= 0, capture.outputs.join(" | "))
            pickRow(right)
            compare(toolbar.monitorIndex, right)
            compare(capture.outputIndex, right)
            verify(toolbar.screenPicker.text.startsWith("uiRight  1280x1080"), toolbar.screenPicker.text)

            root.monitorHistory = []
            addMonitor("uiMiddle", "640/170x540/145+640+270")
            capture.refreshOutputs()
            compare(capture.outputs.length, 3)
            compare(toolbar.monitorIndex, rowOf("uiRight"))
            compare(toolbar.screenPicker.currentIndex, rowOf("uiRight"))
            verify(toolbar.screenPicker.text.startsWith("uiRight  "), toolbar.screenPicker.text)
            // The capture never went through another monitor on the way.
            for (const index of root.monitorHistory)
                compare(index, rowOf("uiRight"))

            const gone = logWatch.count("Monitor uiRight is gone")
            removeMonitor("uiRight")
            capture.refreshOutputs()
            compare(toolbar.monitorIndex, 0)
            compare(toolbar.screenPicker.currentIndex, 0)
            compare(capture.outputIndex, 0)
            compare(logWatch.count("Monitor uiRight is gone"), gone + 1)
        }

        // A monitor's name is any text a program on the display gives it.
        function test_hostileNameShownLiterally_data() {
            return [
                {tag: "remote image", name: "<img src=http://127.0.0.1:" + connectionProbe.port + "/m.png>"},
                {tag: "bold", name: "<b>bold</b>"}
            ]
        }

        function test_hostileNameShownLiterally(data) {
            addMonitor(data.name, "1280/340x1080/290+0+0")
            capture.refreshOutputs()
            const row = rowOf(data.name)
            verify(row >= 0, capture.outputs.join(" | "))
            pickRow(row)
            const picker = toolbar.screenPicker
            compare(drawnText(picker).text, capture.outputs[row])
            compare(drawnText(picker).textFormat, Text.PlainText)
            mouseClick(picker)
            tryCompare(picker.popup, "opened", true)
            waitForRendering(picker.popup.contentItem)
            const text = popupRow(picker, row).contentItem
            compare(text.text, capture.outputs[row])
            compare(text.textFormat, Text.PlainText)
            picker.popup.close()
            wait(100) // nothing to wait for: a fetch of an address in the names would be in by now
            compare(connectionProbe.connections, 0)
        }
    }
}
