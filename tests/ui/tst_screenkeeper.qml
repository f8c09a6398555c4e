import QtQuick
import QtTest
import Tavrel.App

// A window kept within reach when the screens change under it, as the main
// window is: for a table of free screen areas (what a smaller screen mode
// leaves, a desktop panel, a second monitor) and of places the window had,
// it ends inside the area, at its own size where that fits and as large as
// the area where not, never below its minimum size.
Item {
    id: root
    width: 300
    height: 200

    Component {
        id: windowComp
        Window {
            id: kept
            readonly property ScreenKeeper keeper: ScreenKeeper {
                window: kept
            }
            width: 1040
            height: 660
            minimumWidth: 640
            minimumHeight: 400
            color: "black"
        }
    }

    TestCase {
        name: "ScreenKeeper"
        when: windowShown

        // A shown window, then moved to this place (x, y, width, height)
        // as a larger screen or the operator left it: the keeper sees to a
        // window as it is shown, not as it moves.
        function windowAt(place) {
            const w = createTemporaryObject(windowComp, root, { "x": 100, "y": 100 })
            w.show()
            tryCompare(w, "visibility", Window.Windowed)
            w.x = place[0]
            w.y = place[1]
            w.width = place[2]
            w.height = place[3]
            tryVerify(() => w.x === place[0] && w.y === place[1] && w.width === place[2] && w.height === place[3],
                      5000, "at " + [w.x, w.y, w.width, w.height])
            return w
        }

        function test_fitInto_data() {
            // The main window's default size is 1040x660, its minimum 640x400.
            return [
                { tag: "1024x768 after 1920x1080: it stayed at x=440", area: [0, 0, 1024, 768],
                  at: [440, 210, 1040, 660], to: [0, 108, 1024, 660] },
                { tag: "1280x1024: the close button was off the right edge", area: [0, 0, 1280, 1024],
                  at: [440, 210, 1040, 660], to: [240, 210, 1040, 660] },
                { tag: "1366x768 under a panel 32 px high", area: [0, 32, 1366, 736],
                  at: [163, 0, 1040, 660], to: [163, 32, 1040, 660] },
                { tag: "inside already: left as it is", area: [0, 0, 1920, 1080],
                  at: [440, 210, 1040, 660], to: [440, 210, 1040, 660] },
                { tag: "too short: as tall as the area", area: [0, 0, 1920, 600],
                  at: [100, 300, 1040, 660], to: [100, 0, 1040, 600] },
                { tag: "smaller than the minimum size: its top left in the area", area: [0, 0, 600, 360],
                  at: [100, 100, 1040, 660], to: [0, 0, 640, 400] },
                { tag: "the right one of two monitors", area: [1280, 0, 1024, 768],
                  at: [1900, 300, 1040, 660], to: [1280, 108, 1024, 660] },
                { tag: "above and left of the area", area: [0, 0, 1366, 768],
                  at: [-300, -50, 800, 500], to: [0, 0, 800, 500] }
            ]
        }

        function test_fitInto(row) {
            const w = windowAt(row.at)
            w.keeper.fitInto(Qt.rect(row.area[0], row.area[1], row.area[2], row.area[3]))
            tryVerify(() => w.x === row.to[0] && w.y === row.to[1] && w.width === row.to[2] && w.height === row.to[3],
                      5000, "at " + [w.x, w.y, w.width, w.height])
        }

        // Shown again (here after hiding; also after minimising or leaving
        // full screen), in the free area of the screen that holds its
        // middle: the test display's one screen of 2560x1080.
        function test_shownAgainOnItsScreen() {
            const w = windowAt([2000, 700, 1040, 660])
            w.visible = false
            tryCompare(w, "visibility", Window.Hidden)
            w.visible = true
            tryVerify(() => w.x === 1520 && w.y === 420, 5000, "at " + [w.x, w.y])
            compare([w.width, w.height], [1040, 660])
        }

        // The window system sizes a maximised window to the screen itself.
        function test_maximisedIsLeftAlone() {
            const w = windowAt([440, 210, 1040, 660])
            w.showMaximized()
            tryCompare(w, "visibility", Window.Maximized)
            const before = [w.x, w.y, w.width, w.height]
            w.keeper.fitInto(Qt.rect(0, 0, 600, 360))
            compare(w.visibility, Window.Maximized)
            compare([w.x, w.y, w.width, w.height], before)
        }
    }
}
