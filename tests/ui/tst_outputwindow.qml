import QtQuick
import QtQuick.Controls
import Qt.labs.settings
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The output window in this process: its size text, its menu's check marks,
// the capture's output sink following its visibility, and what it restores
// from the settings file (clamped, and brought back onto a screen).
Item {
    id: root
    width: 300
    height: 200

    ToolRunner {
        id: tools
    }

    DesktopDuplicator {
        id: duplicator
    }

    Component {
        id: windowComp
        OutputWindow {
            capture: duplicator
        }
    }

    // A window below the output window that tells whether a click reached it.
    Window {
        id: below
        x: 1200
        y: 100
        width: 400
        height: 300
        color: "darkgreen"
        property bool clicked: false
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onPressed: below.clicked = true
        }
    }

    // The main window's stand-in: an output window keeps clear of it.
    Component {
        id: mainComp
        Window {
            color: "darkblue"
        }
    }

    Component {
        id: prefsComp
        Settings {
            category: "output"
        }
    }

    TestCase {
        name: "OutputWindow"
        when: windowShown

        property int fileNumber: 0

        // A settings file of its own for each window, with these keys in
        // the group "output".
        function settingsWith(values) {
            fileNumber += 1
            const path = tools.env("HOME") + "/output-window-" + fileNumber + ".ini"
            const prefs = createTemporaryObject(prefsComp, root, { "fileName": path })
            for (const key in values)
                prefs.setValue(key, values[key])
            prefs.sync()
            return path
        }

        function makeWindow(values) {
            return createTemporaryObject(windowComp, root, { "settingsFile": settingsWith(values || {}) })
        }

        function test_applySizeText_data() {
            return [
                { tag: "1280x720", text: "1280x720", applied: true, size: [1280, 720] },
                { tag: "white space around", text: "  1280x720\t", applied: true, size: [1280, 720] },
                { tag: "upper-case X", text: "1280X720", applied: false },
                { tag: "spaces inside", text: "1280 x 720", applied: false },
                { tag: "too few digits", text: "99x99", applied: false },
                { tag: "too many digits", text: "123456x720", applied: false },
                { tag: "sign", text: "+1280x720", applied: false },
                { tag: "other separator", text: "1280*720", applied: false },
                { tag: "another switch", text: "--live", applied: false },
                { tag: "below the limits", text: "100x100", applied: true, size: [320, 180] },
                { tag: "above the limits", text: "9999x9999", applied: true, size: [7680, 4320] },
                { tag: "five digits", text: "10000x00720", applied: true, size: [7680, 720] },
                { tag: "vertical", text: "1080x1920", applied: true, size: [1080, 1920] }
            ]
        }

        function test_applySizeText(row) {
            const w = makeWindow({ "pixelWidth": 1600, "pixelHeight": 900 })
            compare(w.applySizeText(row.text), row.applied)
            const size = row.applied ? row.size : [1600, 900]
            compare(w.pixelWidth, size[0])
            compare(w.pixelHeight, size[1])
        }

        function test_menuChecksTheSize_data() {
            return [
                { tag: "1280x720", size: [1280, 720], checked: 0 },
                { tag: "1920x1080", size: [1920, 1080], checked: 1 },
                { tag: "2560x1440", size: [2560, 1440], checked: 2 },
                { tag: "3840x2160", size: [3840, 2160], checked: 3 },
                { tag: "1080x1920 vertical", size: [1080, 1920], checked: 4 },
                { tag: "1000x1000 none", size: [1000, 1000], checked: -1 },
                { tag: "720x1280 none", size: [720, 1280], checked: -1 }
            ]
        }

        function test_menuChecksTheSize(row) {
            const w = makeWindow()
            w.setPixelSize(row.size[0], row.size[1])
            for (let i = 0; i < 5; ++i)
                compare(w.menu.itemAt(i).checked, i === row.checked, w.menu.itemAt(i).text)
            compare(w.menu.itemAt(0).text, "1280 × 720")
            compare(w.menu.itemAt(4).text, "1080 × 1920  (vertical)")
        }

        function test_menuEntriesAct() {
            const w = makeWindow()
            w.menu.itemAt(0).action.trigger()
            compare([w.pixelWidth, w.pixelHeight], [1280, 720])
            // Choosing the checked size again keeps it checked.
            w.menu.itemAt(0).action.trigger()
            verify(w.menu.itemAt(0).checked)
            compare(w.pinned, true)
            w.menu.itemAt(6).action.trigger() // Pin on top
            compare(w.pinned, false)
            verify(!w.menu.itemAt(6).checked)
            w.pinned = true
            verify(w.menu.itemAt(6).checked, "the check mark follows the property again")
            compare(w.menu.itemAt(7).text, "Click-through (turn off from the main window)")
            w.menu.itemAt(7).action.trigger()
            verify(w.clickThrough)
            verify(w.flags & Qt.WindowTransparentForInput)
        }

        function test_flagsFollowPinAndClickThrough() {
            const w = makeWindow()
            verify(w.flags & Qt.FramelessWindowHint)
            verify(w.flags & Qt.WindowStaysOnTopHint)
            verify(!(w.flags & Qt.WindowTransparentForInput))
            w.pinned = false
            w.clickThrough = true
            verify(!(w.flags & Qt.WindowStaysOnTopHint))
            verify(w.flags & Qt.WindowTransparentForInput)
            verify(w.flags & Qt.FramelessWindowHint)
        }

        function test_sinkFollowsVisibility() {
            const w = makeWindow()
            compare(duplicator.outputSink, null)
            w.visible = true
            tryVerify(() => duplicator.outputSink === w.videoSink, 2000, "shown: frames are copied to the window")
            tryCompare(w, "pictureShown", true, 5000)
            w.close()
            tryCompare(w, "visible", false)
            tryVerify(() => duplicator.outputSink === null, 2000, "hidden: no more frames")
            tryCompare(w, "pictureShown", false, 5000)
            w.show()
            tryVerify(() => duplicator.outputSink === w.videoSink, 2000)
            tryCompare(w, "pictureShown", true, 5000)
            w.destroy()
            tryVerify(() => duplicator.outputSink === null, 2000, "a destroyed window leaves no sink behind")
        }

        function test_destroyLeavesOtherSinkAlone() {
            const w = makeWindow()
            const other = makeWindow()
            other.visible = true
            tryVerify(() => duplicator.outputSink === other.videoSink, 2000)
            w.destroy()
            wait(50) // destroy() is carried out by the event loop; nothing else marks it
            verify(duplicator.outputSink === other.videoSink)
            other.visible = false
        }

        function test_logicalSizeFollowsRatio() {
            const w = makeWindow()
            w.setPixelSize(1366, 768)
            compare(w.width, Math.round(1366 / w.dpr))
            compare(w.height, Math.round(768 / w.dpr))
            verify(w.dpr > 0)
        }

        // An X client clicks where the output window covers another window.
        function test_clickThrough_data() {
            return [
                { tag: "off: the output window takes the click", clickThrough: false },
                { tag: "on: the click reaches the window below", clickThrough: true }
            ]
        }

        function test_clickThrough(row) {
            below.clicked = false
            below.show()
            tryCompare(below, "visibility", Window.Windowed)
            const w = makeWindow({ "x": 1240, "y": 140, "pixelWidth": 320, "pixelHeight": 180 })
            w.show()
            tryCompare(w, "visibility", Window.Windowed)
            w.clickThrough = row.clickThrough
            // The input region goes to the X server on the window's next
            // update; nothing reads it back, so it gets a moment.
            wait(200)
            // No --sync: it waits forever when the pointer is already there.
            const click = tools.run("xdotool", ["mousemove", "1300", "200", "sleep", "0.1", "click", "3"])
            compare(click.code, 0, click.err)
            if (row.clickThrough) {
                tryCompare(below, "clicked", true, 5000)
                verify(!w.menu.opened)
            } else {
                tryCompare(w.menu, "opened", true, 5000)
                verify(!below.clicked)
                w.menu.close()
            }
            w.close()
            below.close()
        }

        function test_restore_data() {
            // The test display: one screen of 2560x1080 at ratio 1.
            return [
                { tag: "as stored", stored: { "x": 300, "y": 200, "pixelWidth": 1280, "pixelHeight": 720, "pinned": false },
                  pos: [300, 200], size: [1280, 720], pinned: false },
                { tag: "1000x1000 stays", stored: { "x": 10, "y": 20, "pixelWidth": 1000, "pixelHeight": 1000 },
                  pos: [10, 20], size: [1000, 1000], pinned: true },
                { tag: "nothing stored", stored: {}, size: [1920, 1080], pinned: true },
                { tag: "off screen is centred", stored: { "x": 5000, "y": 3000, "pixelWidth": 1280, "pixelHeight": 720 },
                  pos: [640, 180], size: [1280, 720], pinned: true },
                { tag: "left of every screen", stored: { "x": -1270, "y": 100, "pixelWidth": 1280, "pixelHeight": 720 },
                  pos: [640, 180], size: [1280, 720], pinned: true },
                { tag: "half below the screen is moved in", stored: { "x": 2000, "y": 800, "pixelWidth": 1280, "pixelHeight": 720 },
                  pos: [1280, 360], size: [1280, 720], pinned: true },
                { tag: "zero and huge are clamped", stored: { "pixelWidth": 100000, "pixelHeight": 0 },
                  size: [7680, 180], pinned: true },
                { tag: "not numbers", stored: { "pixelWidth": "wide", "pixelHeight": "", "pinned": "maybe" },
                  size: [1920, 1080], pinned: true }
            ]
        }

        // The test display is one screen of 2560x1080 at ratio 1, all of it
        // free (no desktop panels). A size it holds opens as it is, in the
        // middle; a larger one opens in the same shape at half the screen,
        // so that the window, on top of the others, never covers it all. The
        // pixel size stays the operator's choice.
        function test_opensWithinTheScreen_data() {
            return [
                { tag: "1920x1080 fits", size: [1920, 1080], shown: [1920, 1080], entry: 1 },
                { tag: "as large as the screen", size: [2560, 1080], shown: [2560, 1080] },
                { tag: "2560x1440 is too tall", size: [2560, 1440], shown: [960, 540], entry: 2 },
                { tag: "3840x2160", size: [3840, 2160], shown: [960, 540], entry: 3 },
                { tag: "1080x1920 vertical", size: [1080, 1920], shown: [304, 540], entry: 4 }
            ]
        }

        function test_opensWithinTheScreen(row) {
            const w = makeWindow({ "pixelWidth": row.size[0], "pixelHeight": row.size[1] })
            compare(w.dpr, 1)
            w.show()
            tryCompare(w, "visibility", Window.Windowed)
            compare([w.width, w.height], row.shown)
            compare([w.pixelWidth, w.pixelHeight], row.size)
            compare([w.x, w.y], [Math.round((2560 - row.shown[0]) / 2), Math.round((1080 - row.shown[1]) / 2)])
            if (row.entry !== undefined)
                verify(w.menu.itemAt(row.entry).checked, "the chosen size stays checked")
            w.close()
        }

        // A size chosen while the window is shown is fitted and kept on the
        // screen at once: grown past the screen's edge, the window moves in.
        function test_newSizeStaysOnTheScreen_data() {
            return [
                { tag: "grows past the corner", at: [2000, 800], size: [1920, 1080], shown: [1920, 1080], to: [640, 0] },
                { tag: "too large, fitted", at: [100, 100], size: [3840, 2160], shown: [960, 540], to: [100, 100] },
                { tag: "too large near the edge", at: [2000, 700], size: [2560, 1440], shown: [960, 540], to: [1600, 540] }
            ]
        }

        function test_newSizeStaysOnTheScreen(row) {
            const w = makeWindow({ "x": row.at[0], "y": row.at[1], "pixelWidth": 320, "pixelHeight": 180 })
            w.show()
            tryCompare(w, "visibility", Window.Windowed)
            compare([w.x, w.y], row.at)
            w.menu.itemAt([1280, 1920, 2560, 3840, 1080].indexOf(row.size[0])).action.trigger()
            compare([w.pixelWidth, w.pixelHeight], row.size)
            compare([w.width, w.height], row.shown)
            compare([w.x, w.y], row.to)
            w.close()
        }

        // Opened the first time, the window takes the place of the screen's
        // free area where it covers least of the main window, at the size
        // that area gives it: a side of the area the main window leaves
        // free, or a corner; of equal places the one nearest the middle,
        // then the top right, which leaves the main window's menus, toolbar
        // and status line in sight. The picture is 1920x1080 unless given.
        function test_opensWhereItCoversLeast_data() {
            return [
                // Centred would cover 38 % of the main window; a corner 25 %.
                { tag: "1366x768, the main window in the middle", area: [0, 0, 1366, 768],
                  main: [163, 54, 1040, 660], to: [683, 0, 683, 384] },
                { tag: "1366x768, the main window at the top left", area: [0, 0, 1366, 768],
                  main: [0, 0, 1040, 660], to: [683, 384, 683, 384] },
                { tag: "1366x768 under a panel 32 px high", area: [0, 32, 1366, 736],
                  main: [163, 54, 1040, 660], to: [712, 400, 654, 368] },
                { tag: "vertical, 1366x768", area: [0, 0, 1366, 768], main: [163, 54, 1040, 660],
                  size: [1080, 1920], to: [1150, 0, 216, 384] },
                { tag: "a free side right of the main window", area: [0, 0, 2560, 1080],
                  main: [0, 0, 1040, 660], size: [1280, 720], to: [1040, 180, 1280, 720] },
                { tag: "the main window fills the area: the middle", area: [0, 0, 1920, 1080],
                  main: [0, 0, 1920, 1080], size: [1280, 720], to: [320, 180, 1280, 720] },
                { tag: "the main window on another monitor: the middle", area: [1366, 0, 1920, 1080],
                  main: [163, 54, 1040, 660], size: [1280, 720], to: [1686, 180, 1280, 720] }
            ]
        }

        function test_opensWhereItCoversLeast(row) {
            const size = row.size || [1920, 1080]
            const main = createTemporaryObject(mainComp, root, { "x": row.main[0], "y": row.main[1],
                                                                "width": row.main[2], "height": row.main[3] })
            const w = createTemporaryObject(windowComp, root, {
                "settingsFile": settingsWith({ "pixelWidth": size[0], "pixelHeight": size[1] }),
                "mainWindow": main })
            w.placeIn(Qt.rect(row.area[0], row.area[1], row.area[2], row.area[3]))
            compare([w.x, w.y, w.width, w.height], row.to)
            compare([w.pixelWidth, w.pixelHeight], size)
        }

        // Opened at start (--output) before the main window is on the
        // screen, the window waits for it: the window manager gives the main
        // window its place as it maps it. Then it opens clear of that place
        // on the test display's screen of 2560x1080.
        function test_opensOnceTheMainWindowIsDrawn() {
            const main = createTemporaryObject(mainComp, root, { "x": 0, "y": 0, "width": 1040, "height": 660 })
            const w = createTemporaryObject(windowComp, root, {
                "settingsFile": settingsWith({ "pixelWidth": 1280, "pixelHeight": 720 }),
                "mainWindow": main })
            w.open()
            verify(!w.visible, "it opened before the main window had its place")
            // Where the window manager puts it.
            main.x = 760
            main.y = 210
            main.show()
            tryCompare(w, "visible", true, 10000)
            tryCompare(w, "visibility", Window.Windowed)
            // Each corner covers 520x510 of the main window; the top right
            // is taken.
            compare([w.x, w.y, w.width, w.height], [1280, 0, 1280, 720])
            w.close()
            main.close()
        }

        // Opened by a right click anywhere in the window, also on a window
        // dragged partly off the screen, the menu lies on the screen whole:
        // glass like the main window's menus, every label on one left edge.
        // Where the window's part on the screen is shorter than the menu,
        // the menu scrolls to its last entry.
        function test_menuStaysOnTheScreen_data() {
            return [
                { tag: "near the window's bottom", pos: [300, 200], at: [600, 710] },
                { tag: "near the right edge", pos: [300, 200], at: [1270, 300] },
                { tag: "window half below the screen", pos: [300, 780], at: [600, 290] },
                { tag: "window past the right edge", pos: [2000, 100], at: [540, 300] },
                { tag: "window above the screen", pos: [300, -500], at: [600, 510] }
            ]
        }

        function test_menuStaysOnTheScreen(row) {
            const w = makeWindow({ "pixelWidth": 1280, "pixelHeight": 720 })
            w.show()
            tryCompare(w, "visibility", Window.Windowed)
            waitForRendering(w.contentItem)
            // Dragged there by the operator.
            w.x = row.pos[0]
            w.y = row.pos[1]
            tryCompare(w, "x", row.pos[0])
            tryCompare(w, "y", row.pos[1])
            // An X client's click, as the operator's: the window system
            // decides which window takes it.
            wait(200) // the move goes to the X server on the window's next update; nothing reads it back
            const click = tools.run("xdotool", ["mousemove", String(w.x + row.at[0]), String(w.y + row.at[1]),
                                                "sleep", "0.1", "click", "3"])
            compare(click.code, 0, click.err)
            const menu = w.menu
            tryCompare(menu, "opened", true)
            const left = w.x + menu.x, top = w.y + menu.y
            verify(left >= 0 && top >= 0 && left + menu.width <= 2560 && top + menu.height <= 1080,
                   "menu at " + left + "," + top + " " + menu.width + "x" + menu.height + " is off the screen")
            // It opens where the click was, as far as the screen lets it.
            verify(left <= w.x + row.at[0] && top <= w.y + row.at[1] + 1, "menu at " + left + "," + top)
            verify(Qt.colorEqual(menu.background.color, Theme.glass), "background " + menu.background.color)
            let labelLeft = -1
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (!(item instanceof MenuItem))
                    continue
                const label = item.contentItem.children[0]
                verify(Qt.color(label.color).hslLightness > 0.5, item.text + ": label " + label.color)
                const x = label.mapToItem(menu.contentItem, 0, 0).x
                if (labelLeft < 0)
                    labelLeft = x
                compare(x, labelLeft, item.text + " is not lined up with the entries above it")
            }
            const list = menu.contentItem
            if (list.contentHeight > list.height + 1) {
                verify(list.interactive, "entries out of sight and no way to reach them")
                list.positionViewAtEnd()
            }
            const close = menu.itemAt(menu.count - 1)
            compare(close.text, "Close output")
            const closeTop = close.mapToItem(list, 0, 0).y
            verify(closeTop >= -0.5 && closeTop + close.height <= list.height + 0.5, "Close output out of sight")
            menu.close()
            tryCompare(menu, "visible", false)
            w.close()
        }

        function test_restore(row) {
            const w = makeWindow(row.stored)
            compare([w.pixelWidth, w.pixelHeight], row.size)
            compare(w.pinned, row.pinned)
            compare(w.clickThrough, false)
            if (row.pos)
                compare([w.x, w.y], row.pos)
        }

        function test_changesAreStored() {
            const w = makeWindow({ "pixelWidth": 1280, "pixelHeight": 720 })
            const path = w.settingsFile
            w.setPixelSize(2560, 1440)
            w.pinned = false
            w.clickThrough = true
            w.visible = true
            tryCompare(w, "visibility", Window.Windowed)
            // Mapped and drawn: a move sent while the window system maps a
            // window is lost.
            waitForRendering(w.contentItem)
            w.x = 123
            w.y = 45
            // The window reads back the place it asked for at once; it
            // stores each coordinate when the window system confirms it, in
            // an event of its own. What the file holds decides.
            const stored = createTemporaryObject(prefsComp, root, { "fileName": path })
            tryVerify(() => Number(stored.value("x")) === 123 && Number(stored.value("y")) === 45, 5000,
                      "the confirmed position is stored")
            w.visible = false
            w.destroy()
            wait(50) // destroy() is carried out by the event loop; nothing else marks it
            const again = createTemporaryObject(windowComp, root, { "settingsFile": path })
            compare([again.pixelWidth, again.pixelHeight], [2560, 1440])
            compare(again.pinned, false)
            compare(again.clickThrough, false, "click-through never comes back")
            compare([again.x, again.y], [123, 45])
        }
    }
}
