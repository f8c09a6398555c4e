import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Qt.labs.settings
import Tavrel.App
import Tavrel.Backend

// The sources rail on real backend objects: every chip changes its object
// and is lit by that object's state, whatever road changed it.
Item {
    id: root
    width: 400
    height: 900

    DesktopDuplicator {
        id: capture
    }
    WebcamSource {
        id: webcam
        composite: capture
    }
    Governor {
        id: governor
        capture: capture
    }
    Settings {
        id: prefs
        fileName: testHome + "/rail-settings.ini"
        category: "capture"
        property bool highlightClicks: false
    }

    SourcesRail {
        id: rail
        width: contentWidth
        height: root.height
        railCapture: capture
        railWebcam: webcam
        railGovernor: governor
        railApp: AppControl
        railPrefs: prefs
    }

    TestCase {
        name: "SourcesRail"
        when: windowShown

        function chip(name) {
            const found = findChild(rail, name)
            verify(found !== null, name)
            return found
        }

        function litPositions() {
            const lit = []
            for (let i = 0; i < 8; ++i) {
                if (chip("positionChip" + i).on)
                    lit.push(i)
            }
            return lit
        }

        // Each row: the chip, how to read the state it drives, and the state
        // after one click.
        function test_chip_data() {
            return [
                { tag: "position Top right", chip: "positionChip3", read: () => capture.overlayLayout, after: 3 },
                { tag: "position Big centre", chip: "positionChip7", read: () => capture.overlayLayout, after: 7 },
                { tag: "cursor", chip: "cursorChip", read: () => capture.showCursor, flips: true },
                { tag: "highlight clicks", chip: "clicksChip", read: () => prefs.highlightClicks, flips: true },
                { tag: "hide app from capture", chip: "hideChip", read: () => AppControl.hideFromCapture, flips: true },
                { tag: "scene Be right back", chip: "sceneChip-be-right-back", read: () => governor.sceneOverlay,
                  after: "be-right-back" },
                { tag: "scene Live desktop", chip: "sceneChip-none", read: () => governor.sceneOverlay, after: "none" }
            ]
        }

        function test_chip(row) {
            const c = chip(row.chip)
            const before = row.read()
            const expected = row.flips ? !before : row.after
            mouseClick(c)
            compare(row.read(), expected)
            compare(c.on, row.flips ? expected : true)
            // And back by another road: the chip follows.
            if (row.flips) {
                mouseClick(c)
                compare(row.read(), before)
                compare(c.on, before)
            }
        }

        function test_positionNames() {
            const names = []
            for (let i = 0; i < 8; ++i)
                names.push(chip("positionChip" + i).text)
            compare(names, ["Bottom right", "Full frame", "Top left", "Top right", "Bottom left", "Middle left",
                            "Middle right", "Big centre"])
            // Two columns: row by row.
            compare(chip("positionChip1").y, chip("positionChip0").y)
            verify(chip("positionChip1").x > chip("positionChip0").x)
            verify(chip("positionChip2").y > chip("positionChip0").y)
        }

        function test_exactlyOnePosition_data() {
            const rows = []
            for (let i = 0; i < 8; ++i)
                rows.push({ tag: "" + i, layout: i, lit: i })
            rows.push({ tag: "-1", layout: -1, lit: 0 })
            rows.push({ tag: "9", layout: 9, lit: 7 })
            return rows
        }

        function test_exactlyOnePosition(row) {
            capture.overlayLayout = row.layout
            compare(litPositions(), [row.lit])
        }

        // A scene chip never lights by itself: it follows the governor's
        // overlay, whichever road changed it (here the menus' road).
        function test_sceneChipFollowsTheGovernor() {
            governor.operatorAction("SetSceneOverlay", 0, "none")
            verify(chip("sceneChip-none").on)
            governor.operatorAction("SetSceneOverlay", 0, "stream-ending")
            verify(chip("sceneChip-stream-ending").on)
            verify(!chip("sceneChip-none").on)
            // A click on the lit chip asks again and it stays lit.
            const lines = governor.audit.length
            mouseClick(chip("sceneChip-stream-ending"))
            verify(chip("sceneChip-stream-ending").on)
            compare(governor.audit.length, lines + 1)
            verify(governor.audit[0].text.indexOf("SetSceneOverlay") >= 0, governor.audit[0].text)
        }

        function test_webcamWithoutACamera() {
            if (webcam.devices.length > 0)
                skip("this machine has a camera")
            const c = chip("webcamChip")
            compare(c.text, "\u25CB  Webcam off")
            mouseClick(c)
            tryCompare(webcam, "active", false)
            compare(c.text, "\u25CB  Webcam off")
            verify(!c.on)
            compare(webcam.status, "No camera found")
        }

        // A click on a full-width chip's right end: the chip takes it. While
        // the rail fits there is no bar; while the column is taller than the
        // rail the bar is in sight, in the rail's margin beside the chips.
        function test_rightEndClick_data() {
            return [
                { tag: "the rail fits, cursor", chip: "cursorChip", railHeight: 900, overflowing: false,
                  read: () => capture.showCursor, flips: true },
                { tag: "just fits, scene Stream ending", chip: "sceneChip-stream-ending", railHeight: 0,
                  overflowing: false, read: () => governor.sceneOverlay, after: "stream-ending" },
                { tag: "a short rail, a chip of the right column", chip: "positionChip1", railHeight: 200,
                  overflowing: true, read: () => capture.overlayLayout, after: 1 }
            ]
        }

        function test_rightEndClick(row) {
            const flick = findChild(rail, "sourcesScroller")
            verify(flick !== null)
            // 0: exactly as tall as the column and its margins.
            rail.height = row.railHeight || flick.contentHeight + 20
            const bar = flick.ScrollBar.vertical
            compare(flick.contentHeight > flick.height, row.overflowing)
            if (row.overflowing) {
                // A narrow strip in sight, between the chips and the border.
                compare(bar.width, 6)
                compare(bar.policy, ScrollBar.AlwaysOn)
                verify(bar.contentItem.opacity > 0.5, "the bar shows: " + bar.contentItem.opacity)
                verify(bar.contentItem.width >= 4, "thumb " + bar.contentItem.width + " px wide")
                const strip = bar.mapToItem(rail, 0, 0, bar.width, bar.height)
                verify(strip.x >= flick.x + flick.width, "bar at " + strip.x)
                verify(strip.x + strip.width <= rail.width - rail.border.width, "bar ends at " + (strip.x + strip.width))
                compare(strip.y, flick.y)
                compare(strip.height, flick.height)
            }
            capture.overlayLayout = 0
            const c = chip(row.chip)
            const before = row.read()
            mouseClick(c, c.width - 2, c.height / 2)
            compare(row.read(), row.flips ? !before : row.after)
            if (row.flips) {
                mouseClick(c, c.width - 2, c.height / 2)
                compare(row.read(), before)
            }
            compare(bar.visible, row.overflowing)
            rail.height = root.height
        }

        function test_hideChipSaysWhat_data() {
            return [
                { tag: "hidden", hide: true,
                  tip: "TavrelStream is left out of its own stream; other capture programs on X11 still see it" },
                { tag: "shown", hide: false,
                  tip: "TavrelStream shows up in captures and screen shares, including its own" }
            ]
        }

        // The chip says what it does to the window, as the toolbar's box does.
        function test_hideChipSaysWhat(row) {
            const before = AppControl.hideFromCapture
            AppControl.hideFromCapture = row.hide
            const c = chip("hideChip")
            const tip = findChild(c, "hideChipTip")
            verify(tip !== null)
            // Where an earlier test clicked the chip, its hover may be on
            // with the tooltip closed (by the click), and a move to the
            // pointer's own place changes nothing. The pointer crosses the
            // chip (one of the two moves goes somewhere new), leaves it and
            // comes back; each step waits for what it surely changes.
            mouseMove(c, 2, 2)
            mouseMove(c, c.width - 2, c.height - 2)
            tryCompare(c, "hovered", true, 10000)
            mouseMove(root, 1, 1)
            tryCompare(c, "hovered", false, 10000)
            tryVerify(() => !tip.visible, 10000)
            mouseMove(c, c.width / 2, c.height / 2)
            tryCompare(c, "hovered", true, 10000)
            tryVerify(() => tip.visible, 10000, "the tooltip opens once its delay has passed")
            compare(tip.text, AppControl.captureAffinityOk ? row.tip
                              : "TavrelStream could not be left out of its own capture and may appear in the stream")
            mouseMove(root, 1, 1)
            tryCompare(c, "hovered", false, 10000)
            tryVerify(() => !tip.visible, 10000)
            AppControl.hideFromCapture = before
        }

        // In a short window the column scrolls and the chips keep their width.
        function test_shortRailScrolls() {
            rail.height = 200
            const c = chip("hideChip")
            compare(c.width, rail.contentWidth - 20)
            const flick = c.parent.parent.parent
            verify(flick.contentHeight > flick.height)
            flick.contentY = flick.contentHeight - flick.height
            rail.height = root.height
        }
    }
}
