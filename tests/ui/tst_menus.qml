import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The menus on the real backend objects: servers on port 0, a capture that
// draws nowhere, a governor that audits, and a stand-in for the shell's
// controller. Entries follow their objects, act on the state at the moment
// of the trigger, and take no text from other programs as markup.
Item {
    id: root
    width: 1040
    height: 660

    GpuDiscovery {
        id: gpus
    }
    DesktopDuplicator {
        id: capture
        maxFps: 15
        active: false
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
    }
    StreamServer {
        id: server
        httpPort: 0
        wsPort: 0
        encoder: liveEncoder
    }
    ObsWebSocket {
        id: obsws
        port: 0
        governor: governor
        capture: capture
        recorder: encoder
        server: server
    }
    NowPlaying {
        id: nowPlaying
    }
    WebcamSource {
        id: webcam
        deviceName: "no such camera"
    }
    UpdateChecker {
        id: updater
    }
    PhoneCamera {
        id: phone
        httpsPort: 0
    }
    PhonePopup {
        id: phonePopup
        phone: phone
    }
    Governor {
        id: governor
        capture: capture
        server: server
        replayBuffer: replay
        obs: obsws
    }
    // The settings block's one value the menu writes.
    QtObject {
        id: capturePrefs
        property bool highlightClicks: false
    }
    // The shell's controller: counts what it was asked to do.
    QtObject {
        id: shell
        property bool hideFromCapture: true
        property bool hideFromCaptureAvailable: true
        property int reloads: 0
        property int restarts: 0
        function reloadInterface() {
            reloads += 1
        }
        function restartApp() {
            restarts += 1
        }
    }

    // Another program on a port a server is told to use.
    PortHolder {
        id: portHolder
    }

    // The popups the menus open: only whether they opened counts here,
    // but for the browser source's, which the cycles below fill in.
    BrowserSourceHost {
        id: browserHost
        governor: governor
        screenCapture: capture
    }
    BrowserSourcePopup {
        id: browserPopup
        governor: governor
        lastError: browserHost.lastError
    }
    Popup {
        id: updatePopup
    }

    GlassMenu {
        id: sample
        Action {
            text: "Plain"
        }
        Action {
            text: "With hint\tCtrl+K"
        }
        Action {
            text: "Checked"
            checkable: true
            checked: true
        }
        Action {
            text: "Checked with hint\tF2"
            checkable: true
            checked: true
        }
        Action {
            text: "Unchecked"
            checkable: true
            checked: false
        }
        Action {
            text: "Disabled\tF3"
            enabled: false
        }
        Action {
            text: "<b>bold</b> <font color='red'>x</font>"
        }
    }

    // As in the window: the menus drop from their titles in the title bar,
    // which lies 9 px below the window's top (the frame's rim and border).
    TitleBar {
        id: titleBar
        y: 9
        width: root.width

        GlassMenuBar {
            id: menuBar
            Layout.fillHeight: true

            StreamMenu {
                id: stream
                appControl: shell
                governor: governor
                screenCapture: capture
                capturePrefs: capturePrefs
                encoder: encoder
                replayBuffer: replay
                server: server
                obsws: obsws
                nowPlaying: nowPlaying
                webcam: webcam
                browserPopup: browserPopup
                browserFailure: browserHost.failure
                phone: phone
                phonePopup: phonePopup
            }
            HelpMenu {
                id: help
                updater: updater
                gpus: gpus
                updatePopup: updatePopup
            }
            AppMenu {
                id: app
                appControl: shell
            }
        }
    }

    // Reads the clipboard the way a paste would.
    TextEdit {
        id: pasteTarget
        visible: false
    }

    TextMetrics {
        id: metrics
    }

    TestCase {
        name: "Menus"
        when: windowShown

        // The entry of `menu` whose label starts with `prefix`.
        function entry(menu, prefix) {
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.text !== undefined && item.text.startsWith(prefix))
                    return item
            }
            fail("no entry starting with " + prefix)
            return null
        }
        function labels(item) {
            return { main: item.contentItem.children[0], side: item.contentItem.children[1] }
        }
        function auditTypes() {
            return governor.audit.map(line => line.text)
        }
        function countAudited(type) {
            return auditTypes().filter(text => text.split(" ")[1] === type).length
        }

        function cleanup() {
            for (const menu of [stream, help, app]) {
                if (menu.visible)
                    keyClick(Qt.Key_Escape)
                tryCompare(menu, "visible", false)
            }
            mouseMove(root, root.width - 10, root.height - 10)
            sample.close()
            sample.currentIndex = -1
            if (encoder.recording)
                encoder.stopRecording()
            tryCompare(encoder, "recording", false, 10000)
            server.stop()
            obsws.stop()
            capture.active = false
            replay.active = true
            fixture.unsetPhoneNetwork()
            phone.stop()
            phonePopup.close()
            server.httpPort = 0
            obsws.port = 0
            phone.httpsPort = 0
            if (governor.browserSource !== "")
                governor.operatorAction("HideBrowserSource")
            browserPopup.close()
        }

        // The pairing popup says whether a phone can reach the link it shows:
        // on a computer with no network address the link names 127.0.0.1,
        // which leads a phone to itself, and the popup shows no code for it.
        function test_pairingPopupWithoutNetwork_data() {
            return [
                { tag: "no network address", address: "", host: "127.0.0.1", reachable: false },
                { tag: "on a Wi-Fi", address: "192.168.1.20", host: "192.168.1.20", reachable: true }
            ]
        }

        function test_pairingPopupWithoutNetwork(row) {
            fixture.setPhoneNetwork(row.address)
            phonePopup.show()
            tryCompare(phonePopup, "opened", true)
            tryVerify(() => phone.pairUrl !== "", 10000, phone.status)
            verify(phone.pairUrl.startsWith("https://" + row.host + ":"), phone.pairUrl)
            compare(phone.linkReachable, row.reachable)
            const howTo = findChild(phonePopup.contentItem, "phoneHowTo")
            const qr = findChild(phonePopup.contentItem, "phoneQr")
            const note = findChild(phonePopup.contentItem, "phoneQrNote")
            if (row.reachable) {
                verify(howTo.text.startsWith("Scan with your phone's camera, on the same Wi-Fi."), howTo.text)
                verify(qr.visible)
                verify(!note.visible)
            } else {
                compare(howTo.text, "This computer has no network address a phone can reach. "
                        + "Connect it to the Wi-Fi or network your phone is on, then press New link.")
                verify(!qr.visible, "a code for 127.0.0.1 leads the phone to itself")
                verify(note.visible)
                compare(note.text, "No network address")
                verify(!findChild(phonePopup.contentItem, "phoneStatus").visible, "\"scan the QR code\" without one")
            }
            // Connected later, a new link is one a phone reaches.
            fixture.setPhoneNetwork("10.0.0.5")
            mouseClick(findChild(phonePopup.contentItem, "phoneNewLink"))
            verify(phone.pairUrl.startsWith("https://10.0.0.5:"), phone.pairUrl)
            verify(phone.linkReachable)
            verify(howTo.text.startsWith("Scan with your phone's camera"), howTo.text)
            verify(qr.visible)
            mouseClick(findChild(phonePopup.contentItem, "phoneStop"))
            tryCompare(phonePopup, "opened", false)
            verify(!phone.linkReachable)
        }

        // The pairing popup over a phone camera whose port another program
        // holds: the square says why, with the port and what to do, instead
        // of "starting..."; no code and no link are shown, not even after
        // "New link", which starts the camera again once the port is free.
        function test_pairingPopupTellsAFailedStart() {
            verify(portHolder.hold())
            phone.httpsPort = portHolder.port
            fixture.setPhoneNetwork("192.168.1.20")
            phonePopup.show()
            tryCompare(phonePopup, "opened", true)
            compare(phone.state, PhoneCamera.ListenFailed)
            const note = findChild(phonePopup.contentItem, "phoneQrNote")
            const qr = findChild(phonePopup.contentItem, "phoneQr")
            const link = findChild(phonePopup.contentItem, "phoneLink")
            const newLink = findChild(phonePopup.contentItem, "phoneNewLink")
            const told = "Could not start the phone camera: port " + portHolder.port
                         + " is in use by another program. Close it, or free the port, then try again."
            verify(note.visible)
            compare(note.text, told)
            verify(!qr.visible)
            compare(link.text, "")
            verify(!findChild(phonePopup.contentItem, "phoneStatus").visible, "told twice")
            verify(!findChild(phonePopup.contentItem, "phoneStop").enabled)

            mouseClick(newLink)
            compare(phone.state, PhoneCamera.ListenFailed)
            compare(phone.pairUrl, "")
            compare(note.text, told)

            portHolder.release()
            mouseClick(newLink)
            tryCompare(phone, "listening", true, 10000, phone.status)
            verify(phone.pairUrl.startsWith("https://192.168.1.20:" + portHolder.port + "/"), phone.pairUrl)
            verify(qr.visible)
            verify(!note.visible)
            verify(findChild(phonePopup.contentItem, "phoneStatus").visible)
            compare(link.text, phone.pairUrl)
        }

        // The pairing popup the Stream menu opens: its "Show it in the
        // broadcast" box is dark with a check that stands out on it, not the
        // style's white square.
        function test_phonePopupBoxLooksThemed() {
            const box = findChild(phonePopup.contentItem, "phoneInStream")
            verify(box !== null)
            const ground = Qt.color(box.indicator.color)
            const mark = Qt.color(box.palette.text)
            verify(ground.hslLightness < 0.25, "box " + ground)
            verify(mark.hslLightness > ground.hslLightness + 0.2, "check " + mark + " on " + ground)
        }

        // The title of the menu bar's menu at `index`.
        function title(index) {
            const item = menuBar.itemAt(index)
            verify(item !== null && item.menu !== null, "title " + index)
            return item
        }

        // A press on a title opens its menu, also right after a menu was
        // closed with Escape while the pointer still rested on its title.
        function test_titleOpensAfterEscape_data() {
            return [
                { tag: "Stream, Escape, Help", first: 0, second: 1 },
                { tag: "App, Escape, Stream", first: 2, second: 0 },
                { tag: "Help, Escape, Help again", first: 1, second: 1 }
            ]
        }

        function test_titleOpensAfterEscape(row) {
            const first = title(row.first)
            const second = title(row.second)
            mouseMove(first, first.width / 2, first.height / 2)
            mouseClick(first)
            tryCompare(first.menu, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(first.menu, "visible", false)
            mouseMove(second, second.width / 2 + 1, second.height / 2)
            mouseClick(second)
            tryCompare(second.menu, "opened", true)
            verify(second.highlighted)
            // Open, and the next press on the same title closes it.
            mouseClick(second)
            tryCompare(second.menu, "visible", false)
        }

        // Each menu drops from its title: its top lies below the title bar,
        // never over it, its bottom inside the window, and in the default
        // window (1040 x 660) every entry is in sight without scrolling.
        function test_menusDropBelowTheirTitles_data() {
            return [
                { tag: "Stream", index: 0 },
                { tag: "Help", index: 1 },
                { tag: "App", index: 2 }
            ]
        }

        function test_menusDropBelowTheirTitles(row) {
            compare(root.width, 1040)
            compare(root.height, 660)
            const t = title(row.index)
            mouseClick(t)
            tryCompare(t.menu, "opened", true)
            const barBottom = titleBar.mapToItem(root, 0, titleBar.height).y
            const box = t.menu.background.mapToItem(root, 0, 0, t.menu.background.width, t.menu.background.height)
            verify(box.y >= barBottom - 1, "menu top " + box.y + ", bar bottom " + barBottom)
            verify(box.y <= barBottom + 8, "menu top " + box.y + ", bar bottom " + barBottom)
            verify(box.y + box.height <= root.height, "menu bottom " + (box.y + box.height))
            const list = t.menu.contentItem
            tryVerify(() => list.contentHeight <= list.height + 1, 2000,
                      "entries " + list.contentHeight + " px high in a list of " + list.height + " px")
            compare(list.contentY, list.originY)
            const last = t.menu.itemAt(t.menu.count - 1)
            const lastBox = last.mapToItem(root, 0, 0, last.width, last.height)
            verify(lastBox.y + lastBox.height <= box.y + box.height, "last entry ends at " + (lastBox.y + lastBox.height))
        }

        function test_glassRows_data() {
            return [
                { tag: "plain", index: 0, main: "Plain", side: "", bar: false, enabled: true },
                { tag: "hint", index: 1, main: "With hint", side: "Ctrl+K", bar: false, enabled: true },
                { tag: "checked: mark and bar", index: 2, main: "Checked", side: "\u2713", bar: true, enabled: true },
                { tag: "checked with hint: the hint wins", index: 3, main: "Checked with hint", side: "F2", bar: true,
                  enabled: true },
                { tag: "unchecked", index: 4, main: "Unchecked", side: "", bar: false, enabled: true },
                { tag: "disabled", index: 5, main: "Disabled", side: "F3", bar: false, enabled: false }
            ]
        }

        function test_glassRows(data) {
            sample.open()
            tryCompare(sample, "opened", true)
            const item = sample.itemAt(data.index)
            const l = labels(item)
            compare(l.main.text, data.main)
            compare(l.side.text, data.side)
            compare(item.indicator.visible, data.bar)
            compare(item.height, 32)
            compare(item.background.color, Qt.color("transparent"))
            verify(sample.width >= 260)
            compare(String(l.main.color), String(data.enabled ? Theme.text : Theme.disabledText))
            compare(String(l.side.color), String(Theme.dim))

            if (!data.enabled)
                return
            sample.currentIndex = data.index
            verify(item.highlighted)
            compare(String(l.main.color), String(Theme.white))
            compare(String(l.side.color), String(Theme.neon))
            compare(String(item.background.color), String(Theme.sheen))
        }

        // Texts from other programs (track titles, window titles) show as typed.
        function test_markupShowsLiterally() {
            const plain = "<b>bold</b> <font color='red'>x</font>"
            const l = labels(sample.itemAt(6))
            metrics.font = l.main.font
            metrics.text = plain
            compare(l.main.text, plain)
            compare(l.main.implicitWidth, metrics.advanceWidth)

            titleBar.window.title = plain
            const title = findChild(titleBar, "windowTitle")
            metrics.font = title.font
            compare(title.implicitWidth, metrics.advanceWidth)
            verify(title.implicitWidth > 150, String(title.implicitWidth))
        }

        function test_twoStateEntries_data() {
            return [
                { tag: "LAN stream", on: "Stop LAN stream", off: "Go live on LAN", state: () => server.running },
                { tag: "obs-websocket", on: "Stop obs-websocket (0 connected)",
                  off: "Start obs-websocket (Stream Deck, Streamer.bot)", state: () => obsws.running },
                { tag: "stream", on: "Stop stream", off: "Start stream", state: () => capture.active },
                { tag: "recording", on: "Stop recording", off: "Record to file", state: () => encoder.recording }
            ]
        }

        // Each trigger reads the state it acts on: twice flips it there and back.
        function test_twoStateEntries(data) {
            if (data.tag === "recording")
                capture.active = true
            const find = () => {
                const on = data.state()
                return entry(stream, on ? data.on : data.off)
            }
            verify(!data.state())
            find().action.trigger()
            tryVerify(() => data.state(), 10000)
            compare(find().text, data.on)
            find().action.trigger()
            tryVerify(() => !data.state(), 10000)
            compare(find().text, data.off)
        }

        // A start that fails with its port taken says so on its entry: the
        // text, and the tooltip with the port and what to do; the next
        // start, with the port free, clears both.
        function test_failedStartOnTheEntry_data() {
            return [
                { tag: "LAN stream", server: server, portField: "httpPort", off: "Go live on LAN",
                  failed: "Go live on LAN (last start failed)", on: "Stop LAN stream",
                  lead: "Could not go live: port %1 is in use by another program. " },
                { tag: "obs-websocket", server: obsws, portField: "port",
                  off: "Start obs-websocket (Stream Deck, Streamer.bot)",
                  failed: "Start obs-websocket (last start failed)", on: "Stop obs-websocket (0 connected)",
                  lead: "Could not start obs-websocket: port %1 is in use by another program (is OBS running?). " }
            ]
        }

        function test_failedStartOnTheEntry(data) {
            verify(portHolder.hold())
            data.server[data.portField] = portHolder.port
            const before = entry(stream, data.off)
            compare(before.text, data.off)
            compare(before.toolTipText, "")
            before.action.trigger()
            verify(!data.server.running)
            const failed = entry(stream, data.failed)
            compare(failed.text, data.failed)
            compare(failed.toolTipText, data.lead.arg(portHolder.port) + "Close it, or free the port, then try again.")

            portHolder.release()
            failed.action.trigger()
            tryVerify(() => data.server.running, 10000)
            const on = entry(stream, data.on)
            compare(on.text, data.on)
            compare(on.toolTipText, "")
            on.action.trigger()
            tryVerify(() => !data.server.running, 10000)
            compare(entry(stream, data.off).text, data.off)
        }

        function test_recordingDisablesCodecAndTimedRecording() {
            capture.active = true
            const tenSeconds = entry(stream, "Record 10 seconds")
            const hevc = entry(stream, "H.265 (HEVC)")
            verify(tenSeconds.enabled && hevc.enabled)
            tenSeconds.action.trigger()
            tryCompare(encoder, "recording", true, 10000)
            verify(!tenSeconds.enabled)
            verify(!hevc.enabled)
            const before = encoder.hevc
            hevc.action.trigger()
            compare(encoder.hevc, before)
            compare(hevc.checked, before)
        }

        // One key frame of H.264 (an IDR slice after SPS and PPS).
        function keyFrame() {
            return new Uint8Array([0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                   0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00]).buffer
        }

        function test_replayKeyFollowsTheBuffer() {
            replay.clear()
            const save = entry(stream, "Save Instant Replay")
            verify(!save.enabled)
            const before = countAudited("SaveReplay")
            keyClick(Qt.Key_F9)
            wait(50) // nothing to wait for: an action taken anyway would be audited by now
            compare(countAudited("SaveReplay"), before)

            // The buffer announces its size every 15 packets.
            for (let i = 0; i < 15; ++i)
                replay.append(keyFrame(), true, i * 100)
            tryVerify(() => save.enabled)
            compare(save.text, "Save Instant Replay (Last %1s)\tF9".arg(replay.bufferedSeconds))
            keyClick(Qt.Key_F9)
            tryVerify(() => countAudited("SaveReplay") === before + 1, 5000)
        }

        // The entry says what a save would hold, and over an empty buffer
        // where its pictures come from; only a buffer with pictures saves.
        function test_replayEntrySaysWhatTheBufferHolds_data() {
            return [
                { tag: "buffer off", active: false, packets: 0, spanMs: 0,
                  text: "Save Instant Replay (buffer off)", enabled: false, tip: false },
                { tag: "empty", active: true, packets: 0, spanMs: 0,
                  text: "Save Instant Replay (nothing to save yet)", enabled: false, tip: true },
                { tag: "under a second", active: true, packets: 15, spanMs: 700,
                  text: "Save Instant Replay (under 1s)", enabled: true, tip: false },
                { tag: "four seconds", active: true, packets: 15, spanMs: 4200,
                  text: "Save Instant Replay (Last 4s)", enabled: true, tip: false }
            ]
        }

        function test_replayEntrySaysWhatTheBufferHolds(row) {
            replay.clear()
            replay.active = row.active
            for (let i = 0; i < row.packets; ++i)
                replay.append(keyFrame(), true, Math.round(i * row.spanMs / (row.packets - 1)))
            tryCompare(replay, "packetCount", row.packets)
            const save = entry(stream, "Save Instant Replay")
            compare(save.text, row.text + "\tF9")
            compare(save.enabled, row.enabled)
            compare(save.toolTipText !== "", row.tip, save.toolTipText)
            if (row.tip)
                verify(save.toolTipText.indexOf("LAN viewer") >= 0, save.toolTipText)
            replay.active = true
            replay.clear()
        }

        function test_governedEntriesAudit_data() {
            return [
                { tag: "F5", key: Qt.Key_F5, type: "RestartCapture" },
                { tag: "starting soon", overlay: "Starting soon", type: "SetSceneOverlay", name: "starting-soon" },
                { tag: "be right back", overlay: "Be right back", type: "SetSceneOverlay", name: "be-right-back" },
                { tag: "stream ending", overlay: "Stream ending", type: "SetSceneOverlay", name: "stream-ending" },
                { tag: "none", overlay: "None (live desktop)", type: "SetSceneOverlay", name: "none" }
            ]
        }

        function test_governedEntriesAudit(data) {
            const before = countAudited(data.type)
            if (data.key !== undefined) {
                keyClick(data.key)
            } else {
                const overlays = entry(stream, "Scene overlay").subMenu
                const item = entry(overlays, data.overlay)
                item.action.trigger()
                tryCompare(governor, "sceneOverlay", data.name, 5000)
                verify(item.checked)
                for (let i = 0; i < overlays.count; ++i) {
                    if (overlays.itemAt(i) !== item)
                        verify(!overlays.itemAt(i).checked, overlays.itemAt(i).text)
                }
            }
            tryVerify(() => countAudited(data.type) === before + 1, 5000)
        }

        // Marks and the submenu's title follow the governor, whoever asked it.
        function test_overlayMarksFollowTheGovernor() {
            const item = entry(stream, "Scene overlay")
            governor.operatorAction("SetSceneOverlay", 0, "be-right-back")
            tryCompare(governor, "sceneOverlay", "be-right-back", 5000)
            compare(item.text, "Scene overlay  (be-right-back)")
            verify(entry(item.subMenu, "Be right back").checked)
            verify(!entry(item.subMenu, "None (live desktop)").checked)
            governor.operatorAction("SetSceneOverlay", 0, "none")
            tryCompare(governor, "sceneOverlay", "none", 5000)
            compare(item.text, "Scene overlay")
            verify(entry(item.subMenu, "None (live desktop)").checked)
        }

        // Every menu and submenu is glass with light labels, its entries
        // lined up on one left edge, the checked one marked; none is the
        // style's white menu. Looked at while open, as the operator sees it.
        function test_menusInOneTheme_data() {
            return [
                { tag: "Stream", path: ["Stream"] },
                { tag: "Stream, Scene overlay", path: ["Stream", "Scene overlay"] },
                { tag: "Help", path: ["Help"] },
                { tag: "App", path: ["App"] }
            ]
        }

        function test_menusInOneTheme(row) {
            const top = { "Stream": stream, "Help": help, "App": app }[row.path[0]]
            top.open()
            tryCompare(top, "opened", true)
            let menu = top
            if (row.path.length > 1) {
                menu = entry(top, row.path[1]).subMenu
                menu.open()
                tryCompare(menu, "opened", true)
            }
            verify(Qt.colorEqual(menu.background.color, Theme.glass), "background " + menu.background.color)
            let left = -1
            let rows = 0
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (!(item instanceof MenuItem) || !item.visible)
                    continue
                rows += 1
                const label = labels(item).main
                const ink = Qt.color(label.color)
                verify(ink.hslLightness > 0.5, item.text + ": label " + label.color)
                const at = label.mapToItem(menu.contentItem, 0, 0).x
                if (left < 0)
                    left = at
                compare(at, left, item.text + " is not lined up with the entries above it")
                if (item.subMenu)
                    verify(Qt.color(item.arrow.color).hslLightness > 0.5, item.text + ": arrow " + item.arrow.color)
            }
            verify(rows > 0)
            if (menu !== top)
                menu.close()
            top.close()
        }

        // No camera: the webcam turns itself off again without a word; the
        // entry shows that rather than the toolkit's toggle.
        function test_webcamWithoutCameraEndsUnchecked() {
            const item = entry(stream, "Webcam in stream")
            verify(!item.checked)
            item.action.trigger()
            compare(webcam.active, false)
            compare(item.checked, false)
            compare(item.action.checked, false)
        }

        function test_checkEntriesWriteTheirObject_data() {
            return [
                { tag: "Show cursor", object: capture, field: "showCursor" },
                { tag: "Highlight clicks", object: capturePrefs, field: "highlightClicks" },
                { tag: "Hide TavrelStream from screen capture", object: shell, field: "hideFromCapture" }
            ]
        }

        function test_checkEntriesWriteTheirObject(data) {
            const item = entry(stream, data.tag)
            const before = data.object[data.field]
            compare(item.checked, before)
            item.action.trigger()
            compare(data.object[data.field], !before)
            compare(item.checked, !before)
            // A change made elsewhere shows too.
            data.object[data.field] = before
            compare(item.checked, before)
        }

        // On a Wayland desktop the entry is off and disabled, and says why
        // when the pointer rests on it; the stored choice is kept.
        function test_hideEntryWhereItCannotWork() {
            shell.hideFromCaptureAvailable = false
            const streamTitle = title(0)
            mouseClick(streamTitle)
            tryCompare(stream, "opened", true)
            const item = entry(stream, "Hide TavrelStream from screen capture")
            verify(!item.enabled)
            verify(!item.checked)
            compare(item.text, "Hide TavrelStream from screen capture")
            const tip = findChild(item, "hideFromCaptureEntryTip")
            verify(tip !== null)
            // The menu is taller than the window: its list scrolls to the entry.
            for (let i = 0; i < stream.count; ++i) {
                if (stream.itemAt(i) === item)
                    stream.contentItem.positionViewAtIndex(i, ListView.Contain)
            }
            waitForRendering(stream.contentItem)
            mouseMove(item, item.width / 2, item.height / 2)
            tryVerify(() => tip.visible, 5000)
            verify(tip.text.startsWith("Not possible on a Wayland desktop: it shares the whole screen"), tip.text)
            mouseClick(item)
            verify(shell.hideFromCapture)
            shell.hideFromCaptureAvailable = true
            verify(item.enabled)
            verify(item.checked)
        }

        function test_passwordHiddenUntilAsked() {
            const info = () => entry(stream, "obs-websocket: port")
            verify(obsws.password.length > 0)
            verify(info().text.indexOf(obsws.password) < 0, info().text)
            verify(info().text.endsWith("\u2022".repeat(obsws.password.length)), info().text)
            verify(!info().enabled)

            entry(stream, "Show obs-websocket password").action.trigger()
            verify(info().text.endsWith("password " + obsws.password), info().text)
            const old = obsws.password
            entry(stream, "New obs-websocket password").action.trigger()
            verify(obsws.password !== old)
            verify(info().text.endsWith("password " + obsws.password), info().text)

            entry(stream, "Copy obs-websocket password").action.trigger()
            pasteTarget.text = ""
            pasteTarget.paste()
            compare(pasteTarget.text, obsws.password)

            entry(stream, "Show obs-websocket password").action.trigger()
            verify(info().text.indexOf(obsws.password) < 0, info().text)
        }

        function test_nowPlayingSuffixAndOpenViewerNeedsServer() {
            compare(entry(stream, "Now Playing card").text, "Now Playing card")
            verify(!entry(stream, "Open viewer in browser").enabled)
            verify(!entry(stream, "Restart LAN stream").enabled)
            server.start()
            tryCompare(server, "running", true, 5000)
            verify(entry(stream, "Open viewer in browser").enabled)
            verify(entry(stream, "Restart LAN stream").enabled)
        }

        // Without a source on air the entry asks for an address; with one it
        // takes it off through the governor.
        function test_browserSourceEntry() {
            const find = () => entry(stream, governor.browserSource !== "" ? "Remove browser source"
                                                                          : "Add browser source (widget URL)...")
            compare(governor.browserSource, "")
            find().action.trigger()
            verify(browserPopup.visible)
            browserPopup.close()

            governor.operatorAction("ShowBrowserSource", 0, "http://127.0.0.1:9/widget")
            tryCompare(governor, "browserSource", "http://127.0.0.1:9/widget", 5000)
            const before = countAudited("HideBrowserSource")
            find().action.trigger()
            tryCompare(governor, "browserSource", "", 5000)
            compare(countAudited("HideBrowserSource"), before + 1)
            verify(!browserPopup.visible)
            compare(find().text, "Add browser source (widget URL)...")
        }

        // Every decision the governor audits, oldest first, as "verdict Type".
        Connections {
            id: decisions
            property var seen: []
            target: governor
            function onAuditChanged() {
                const text = governor.audit[0].text
                decisions.seen.push(text.split(" ").slice(0, 2).join(" "))
            }
        }

        // Add and remove in quick turns through the entry and its popup:
        // every removal click removes the source, with one decision and one
        // audit line; no add finds a source still on air; nothing comes
        // after the last removal.
        function test_quickAddRemoveCycles() {
            const cycles = 100
            const address = "http://127.0.0.1:9/widget"
            const item = () => entry(stream, governor.browserSource !== "" ? "Remove browser source"
                                                                          : "Add browser source (widget URL)...")
            decisions.seen = []
            for (let i = 0; i < cycles; ++i) {
                compare(governor.browserSource, "", "cycle " + i)
                item().action.trigger()
                tryCompare(browserPopup, "opened", true)
                browserPopup.urlField.text = address + "?" + i
                mouseClick(findChild(browserPopup.contentItem, "browserAdd"))
                compare(governor.browserSource, address + "?" + i)
                tryCompare(browserPopup, "visible", false)
                // Quick, but not before the page had a moment to begin: the
                // view and its grabs are under way in every other cycle.
                if (i % 2 === 1)
                    tryVerify(() => browserHost.view !== null)
                compare(item().text, "Remove browser source")
                item().action.trigger()
                compare(governor.browserSource, "", "cycle " + i)
                verify(!browserPopup.visible)
            }
            tryCompare(browserHost, "view", null)
            wait(300) // a late line would be written by now
            compare(decisions.seen.length, 2 * cycles)
            for (let i = 0; i < cycles; ++i) {
                compare(decisions.seen[2 * i], "allow ShowBrowserSource", "cycle " + i)
                compare(decisions.seen[2 * i + 1], "allow HideBrowserSource", "cycle " + i)
            }
        }

        // On air, the popup that shows the load error cannot be opened: the
        // entry says why the source shows nothing, until it is removed.
        function test_browserSourceEntryTellsAFailedLoad() {
            const streamTitle = title(0)
            governor.operatorAction("ShowBrowserSource", 0, "http://127.0.0.1:9/widget")
            tryVerify(() => browserHost.failure !== "", 15000, "a refused connection is a failed load")
            const failure = browserHost.failure
            verify(failure.startsWith("Browser source could not load (http://127.0.0.1:9/widget: "), failure)
            mouseClick(streamTitle)
            tryCompare(stream, "opened", true)
            const item = entry(stream, "Remove browser source")
            const tip = findChild(item, "browserSourceEntryTip")
            verify(tip !== null)
            for (let i = 0; i < stream.count; ++i) {
                if (stream.itemAt(i) === item)
                    stream.contentItem.positionViewAtIndex(i, ListView.Contain)
            }
            waitForRendering(stream.contentItem)
            mouseMove(item, item.width / 2, item.height / 2)
            tryVerify(() => tip.visible, 5000)
            compare(tip.text, failure)
            mouseClick(item)
            compare(governor.browserSource, "")
            compare(browserHost.failure, "")
            compare(item.action.toolTip, "")
        }

        function test_helpFollowsTheProbe() {
            compare(entry(help, "Encoder").text, "Encoder: software")
            tryCompare(gpus, "probing", false, 30000)
            // No hardware encoder here; the software one every recording uses is listed.
            verify(gpus.softwareEncoders.indexOf("libx264") >= 0, gpus.softwareEncoders.join(", "))
            const software = gpus.softwareEncoders.join(", ")
            compare(entry(help, "Working encoders").text, "Working encoders: " + software)
            compare(entry(help, "AV1").text, "AV1: not on this machine")
            verify(!entry(help, "Working encoders").enabled)
            gpus.workingEncoders = ["h264_nvenc", "av1_qsv"]
            compare(entry(help, "Working encoders").text, "Working encoders: h264_nvenc, av1_qsv, " + software)
            compare(entry(help, "AV1").text, "AV1: available")
            gpus.workingEncoders = []
            compare(entry(help, "Working encoders").text, "Working encoders: " + software)
            verify(entry(help, "TavrelStream " + updater.currentVersion) !== null)
        }

        function test_appKeys_data() {
            return [
                { tag: "Ctrl+R", key: Qt.Key_R, modifiers: Qt.ControlModifier, reloads: 1, restarts: 0 },
                { tag: "Ctrl+Shift+R", key: Qt.Key_R, modifiers: Qt.ControlModifier | Qt.ShiftModifier, reloads: 0,
                  restarts: 1 }
            ]
        }

        function test_appKeys(data) {
            shell.reloads = 0
            shell.restarts = 0
            keyClick(data.key, data.modifiers)
            compare(shell.reloads, data.reloads)
            compare(shell.restarts, data.restarts)
        }
    }
}
