import QtQuick
import QtTest
import Tavrel.App
import Tavrel.Backend

// The preview in its bezel with real backend objects: the caption box, text
// from outside shown literally, the privacy picture and badge through the
// governor, the canvas menu's checked scene preset, and what the capture
// says over the last picture once the share ended.
Item {
    id: root
    width: 1000
    height: 600

    DesktopDuplicator {
        id: capture
    }
    ReplayBuffer {
        id: replay
    }
    Governor {
        id: governor
        capture: capture
    }

    PreviewPane {
        id: pane
        anchors.fill: parent
        anchors.margins: 20
        screenCapture: capture
        governor: governor
        replayBuffer: replay
    }

    // A menu of entries whose labels come from outside.
    ContextMenu {
        id: outsideMenu
        PlainMenuItem {
            id: crashEntry
            text: "<img src=x>"
        }
        PlainMenuItem {
            id: fetchEntry
            text: "<img src=\"http://127.0.0.1:" + connectionProbe.port + "/menu.png\">"
        }
    }

    TextMetrics {
        id: metrics
        font.pixelSize: 18
    }

    TestCase {
        name: "PreviewPane"
        when: windowShown

        function init() {
            governor.operatorAction("ClearCaption")
            if (capture.privacyMask)
                governor.operatorAction("UnmaskScreen")
            governor.operatorAction("SetSceneOverlay", 0, "none")
        }

        function cleanup() {
            if (pane.contextMenu.opened)
                pane.contextMenu.close()
            tryCompare(pane.contextMenu, "visible", false)
        }

        function entry(menu, name) {
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.objectName === name)
                    return item
            }
            return null
        }

        function openMenu() {
            mouseClick(pane, pane.width - 40, 40, Qt.RightButton)
            tryCompare(pane.contextMenu, "opened", true)
        }

        function test_caption_data() {
            return [
                { tag: "empty: no box", text: "", lines: 0 },
                { tag: "one word", text: "Hello", lines: 1 },
                { tag: "long: wraps within 80 %", text: "word ".repeat(60).trim(), lines: -1 },
                { tag: "a word longer than the box breaks inside", text: "x".repeat(200), lines: -1 }
            ]
        }

        function test_caption(row) {
            governor.operatorAction("ShowCaption", 0, row.text)
            // The governor shortens long captions; the box shows what it holds.
            verify(row.text.startsWith(governor.caption) && governor.caption.length >= Math.min(row.text.length, 100),
                   governor.caption)
            const box = findChild(pane, "capBox")
            const text = findChild(pane, "capText")
            compare(box.visible, row.lines !== 0)
            if (row.lines === 0)
                return
            metrics.text = governor.caption
            if (row.lines === 1) {
                compare(text.lineCount, 1)
                fuzzyCompare(box.width, metrics.advanceWidth + 36, 2)
            } else {
                fuzzyCompare(box.width, pane.width * 0.8, 1)
                verify(text.lineCount > 1, text.lineCount)
                verify(text.contentWidth <= text.width + 0.5)
            }
            compare(text.width, box.width - 36)
            compare(box.height, text.implicitHeight + 18)
            // Centred, 24 above the bottom, inside the bezel.
            fuzzyCompare(box.x + box.width / 2, pane.width / 2, 1)
            compare(box.y + box.height, pane.height - 24)
        }

        // A caption taller than the preview stays inside the bezel: it clips.
        function test_tallCaptionIsClipped() {
            root.width = 300
            root.height = 150
            governor.operatorAction("ShowCaption", 0, "line ".repeat(60))
            const box = findChild(pane, "capBox")
            verify(box.height > pane.height, box.height)
            verify(pane.clip)
            root.width = 1000
            root.height = 600
        }

        function test_captionIsPlainText_data() {
            return [
                { tag: "bold markup", text: "<b>x</b>" },
                { tag: "an image from the network",
                  text: "<img src=\"http://127.0.0.1:" + connectionProbe.port + "/caption.png\"> hi" }
            ]
        }

        function test_captionIsPlainText(row) {
            const before = connectionProbe.connections
            governor.operatorAction("ShowCaption", 0, row.text)
            const text = findChild(pane, "capText")
            compare(text.text, row.text)
            metrics.text = row.text
            // The markup itself is drawn: as wide as the literal characters.
            fuzzyCompare(text.implicitWidth, metrics.advanceWidth, 2)
            wait(500) // nothing to wait for: a fetch of the image would be in by now
            compare(connectionProbe.connections, before)
        }

        function test_menuLabelsArePlainText() {
            const before = connectionProbe.connections
            outsideMenu.popup(root, 10, 10)
            tryCompare(outsideMenu, "opened", true)
            waitForRendering(root)
            compare(crashEntry.text, "<img src=x>")
            verify(crashEntry.implicitWidth > 60)
            wait(500) // nothing to wait for: a fetch of the image would be in by now
            compare(connectionProbe.connections, before)
            outsideMenu.close()
        }

        function test_maskAndUnmaskThroughTheGovernor() {
            const picture = findChild(pane, "privacyPicture")
            const badge = findChild(pane, "maskBadge")
            const badgeText = findChild(pane, "maskText")
            verify(!picture.visible && !badge.visible)

            openMenu()
            let mask = entry(pane.contextMenu, "maskEntry")
            compare(mask.text, "Mask Screen (Privacy Shield)")
            mouseClick(mask)
            tryCompare(capture, "privacyMask", true)
            verify(picture.visible && badge.visible)
            compare(badgeText.text, "PRIVACY MASK ON")
            compare(badge.color, Qt.color("#8a1f4a"))
            compare(badge.width, badgeText.implicitWidth + 20)
            // Top right, 10 from both edges.
            compare(badge.x + badge.width, pane.width - 10)
            compare(badge.y, 10)
            compare(governor.audit[0].verdict, "allow")
            verify(governor.audit[0].text.indexOf("MaskScreen") >= 0, governor.audit[0].text)

            openMenu()
            mask = entry(pane.contextMenu, "maskEntry")
            compare(mask.text, "Unmask Screen")
            mouseClick(mask)
            tryCompare(capture, "privacyMask", false)
            verify(!picture.visible && !badge.visible)
            verify(governor.audit[0].text.indexOf("UnmaskScreen") >= 0, governor.audit[0].text)
        }

        function test_cursorEntryActsDirectly() {
            const shown = capture.showCursor
            openMenu()
            const cursor = entry(pane.contextMenu, "cursorEntry")
            compare(cursor.text, shown ? "Hide Cursor in Stream" : "Show Cursor in Stream")
            mouseClick(cursor)
            compare(capture.showCursor, !shown)
            capture.showCursor = shown
        }

        function sceneEntries() {
            openMenu()
            let sceneEntry = null
            for (let i = 0; i < pane.contextMenu.count; ++i) {
                const item = pane.contextMenu.itemAt(i)
                if (item && item.subMenu)
                    sceneEntry = item
            }
            verify(sceneEntry !== null)
            compare(sceneEntry.text, "Scene Preset (" + governor.sceneOverlay + ")")
            mouseClick(sceneEntry)
            tryCompare(sceneEntry.subMenu, "opened", true)
            return sceneEntry.subMenu
        }

        function test_scenePreset_data() {
            return [
                { tag: "the current preset keeps its check", key: "none", index: 0 },
                { tag: "another preset takes the check", key: "be-right-back", index: 2 }
            ]
        }

        function test_scenePreset(row) {
            let menu = sceneEntries()
            compare(menu.count, 4)
            compare(menu.itemAt(0).checked, true)
            mouseClick(menu.itemAt(row.index))
            compare(governor.sceneOverlay, row.key)
            for (let i = 0; i < 4; ++i)
                compare(menu.itemAt(i).checked, i === row.index, "entry " + i)
            pane.contextMenu.close()
            // And the same on the next opening.
            menu = sceneEntries()
            for (let i = 0; i < 4; ++i)
                compare(menu.itemAt(i).checked, i === row.index, "entry " + i)
        }

        function test_menuOrder() {
            const texts = []
            for (let i = 0; i < pane.contextMenu.count; ++i) {
                const item = pane.contextMenu.itemAt(i)
                texts.push(item.text === undefined ? "-" : item.text)
            }
            compare(texts, ["Mask Screen (Privacy Shield)",
                            capture.showCursor ? "Hide Cursor in Stream" : "Show Cursor in Stream", "-",
                            "Scene Preset (none)", "Save Instant Replay (F9)", "Take Snapshot to Desktop", "-",
                            "Restart Desktop Capture (F5)"])
            // Nothing buffered: no replay to save.
            compare(pane.contextMenu.itemAt(4).enabled, false)
        }

        // A disabled entry's label is drawn in the translucent disabled
        // colour, a live one in the text colour.
        function test_disabledEntryLooksDisabled_data() {
            return [
                { tag: "nothing buffered: no replay to save", name: "replayEntry", enabled: false },
                { tag: "a snapshot can always be taken", name: "snapshotEntry", enabled: true }
            ]
        }

        function test_disabledEntryLooksDisabled(row) {
            openMenu()
            const item = entry(pane.contextMenu, row.name)
            verify(item !== null, row.name)
            compare(item.enabled, row.enabled)
            const label = item.contentItem.children[1]
            compare(label.text, item.text)
            compare(String(label.color), String(row.enabled ? Theme.text : Theme.disabledText))
        }

        // Once the user ended the share on the desktop, the preview says so
        // over its last picture, in the desktop's own words, wrapped within
        // the preview however long they are.
        function test_noteOverTheLastPicture() {
            const ended = "Screen sharing was stopped on the desktop; Start stream shares again"
            const note = findChild(pane, "captureNote")
            const noteText = findChild(pane, "captureNoteText")
            verify(note !== null && noteText !== null)
            for (const why of [ended, ended + " " + "(the desktop's own words) ".repeat(12).trim()]) {
                fixture.scriptCapture({ steps: "change " + "quiet ".repeat(40) + "end", failure: why })
                capture.videoSink = pane.videoSink
                capture.active = true
                tryVerify(() => capture.framesShown >= 15, 10000, "frames")
                tryCompare(capture, "state", DesktopDuplicator.Ended, 10000)
                verify(note.visible)
                compare(noteText.text, why)
                verify(note.width <= pane.width - 24 + 0.5, note.width)
                verify(noteText.contentWidth <= noteText.width + 0.5)
                compare(noteText.lineCount > 1, why.length > ended.length)
                // Started again: the picture speaks for itself.
                fixture.scriptCapture({ steps: "change" })
                capture.active = true
                tryCompare(capture, "state", DesktopDuplicator.Capturing, 10000)
                verify(!note.visible)
                capture.active = false
            }
            fixture.unscriptCapture()
            capture.videoSink = null
        }

        function test_noteWhileWaitingThenStopped_data() {
            return [
                { tag: "the desktop's dialog", open: "held", state: DesktopDuplicator.WaitingForDesktop,
                  words: "Waiting for the desktop's screen-sharing dialog" },
                { tag: "a desktop service away", open: "away", state: DesktopDuplicator.WaitingForService,
                  words: "Waiting for PipeWire, which is not running (its socket /run/user/1000/pipewire-0 is "
                         + "missing): start it (systemctl --user start pipewire wireplumber); the capture starts "
                         + "again by itself once it runs" }
            ]
        }

        // While the capture waits, the preview says for what over its last
        // picture; stopped during the wait, it no longer says it waits.
        function test_noteWhileWaitingThenStopped(row) {
            const note = findChild(pane, "captureNote")
            const noteText = findChild(pane, "captureNoteText")
            fixture.scriptCapture({ open: row.open, failure: row.words })
            capture.videoSink = pane.videoSink
            capture.active = true
            tryCompare(capture, "state", row.state, 10000)
            verify(note.visible)
            compare(noteText.text, row.words)
            capture.active = false
            tryCompare(capture, "state", DesktopDuplicator.Stopped, 10000)
            compare(capture.status, "Stopped")
            verify(!note.visible || noteText.text === "Stopped", noteText.text)
            fixture.unscriptCapture()
            capture.videoSink = null
        }

        function test_noBindingLoops() {
            governor.operatorAction("ShowCaption", 0, "word ".repeat(40))
            root.width = 700
            waitForRendering(root)
            root.width = 1000
            waitForRendering(root)
            compare(logWatch.count("Binding loop"), 0)
        }
    }
}
