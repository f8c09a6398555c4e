import QtQuick
import QtTest
import Tavrel.App

// The grab handle: chevron and tooltip for each side and state, a tap
// toggles, the tooltip waits for half a second of hovering.
Item {
    id: root
    width: 200
    height: 300

    RailHandle {
        id: handle
        width: 14
        height: 300
        x: 100
        onToggled: taps += 1
        property int taps: 0
    }

    TestCase {
        name: "RailHandle"
        when: windowShown

        function test_labels_data() {
            return [
                { tag: "left, shown", pointsLeft: true, open: true, label: "\u2039", tip: "Collapse panel" },
                { tag: "left, hidden", pointsLeft: true, open: false, label: "\u203A", tip: "Show panel" },
                { tag: "right, shown", pointsLeft: false, open: true, label: "\u203A", tip: "Collapse panel" },
                { tag: "right, hidden", pointsLeft: false, open: false, label: "\u2039", tip: "Show panel" }
            ]
        }

        function test_labels(row) {
            handle.pointsLeft = row.pointsLeft
            handle.open = row.open
            compare(handle.text, row.label)
            compare(handle.tip, row.tip)
            const taps = handle.taps
            mouseClick(handle)
            compare(handle.taps, taps + 1)
            // The handle does not flip itself: its owner does.
            compare(handle.open, row.open)
        }

        function test_hoverShowsTheTooltipLate() {
            mouseMove(root, 10, 10)
            verify(!handle.hovered)
            let tip = null
            for (let i = 0; i < handle.data.length; ++i) {
                const child = handle.data[i]
                if (child.delay !== undefined && child.text !== undefined)
                    tip = child
            }
            verify(tip !== null)
            compare(tip.delay, 500)
            verify(!tip.visible)
            // When the tip shows, measured from before the pointer arrived:
            // a busy machine can only make it later, never earlier.
            let shownAfterMs = -1
            const hoverStart = Date.now()
            const stamp = () => {
                if (tip.visible && shownAfterMs < 0)
                    shownAfterMs = Date.now() - hoverStart
            }
            tip.visibleChanged.connect(stamp)
            mouseMove(handle, 7, 150)
            verify(handle.hovered)
            tryCompare(tip, "opened", true, 2000)
            tip.visibleChanged.disconnect(stamp)
            // The delay's timer may fire a little early (a coarse timer).
            verify(shownAfterMs >= 450, "shown " + shownAfterMs + " ms after the pointer came")
            compare(tip.text, handle.tip)
            mouseMove(root, 10, 10)
            tryCompare(tip, "visible", false)
        }
    }
}
