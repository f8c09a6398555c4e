import QtQuick
import QtTest
import Tavrel.App

// The grab handle: chevron and tooltip for each side and state, a tap
// toggles, the tooltip waits for half a second of hovering.
Item {
    id: root
    width: 400
    height: 300

    RailHandle {
        id: handle
        width: 14
        height: 300
        x: 200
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

        function tooltip() {
            for (let i = 0; i < handle.data.length; ++i) {
                const child = handle.data[i]
                if (child.delay !== undefined && child.text !== undefined)
                    return child
            }
            return null
        }

        // The tooltip shows beside the handle, on the side away from the
        // rail, level with the pointer, wherever along the tall handle it is.
        function test_tooltipBesideThePointer_data() {
            return [
                { tag: "left handle, pointer high", pointsLeft: true, pointerY: 30 },
                { tag: "left handle, pointer low", pointsLeft: true, pointerY: 260 },
                { tag: "right handle, pointer in the middle", pointsLeft: false, pointerY: 150 },
                { tag: "right handle, pointer low", pointsLeft: false, pointerY: 270 }
            ]
        }

        function test_tooltipBesideThePointer(row) {
            handle.pointsLeft = row.pointsLeft
            handle.open = true
            const tip = tooltip()
            verify(tip !== null)
            mouseMove(root, 10, 10)
            tryCompare(tip, "visible", false)
            mouseMove(handle, 7, row.pointerY)
            tryCompare(tip, "opened", true, 2000)
            const box = tip.background.mapToItem(root, 0, 0, tip.background.width, tip.background.height)
            const pointerY = handle.y + row.pointerY
            verify(box.y <= pointerY && box.y + box.height >= pointerY,
                   "tip from " + box.y + " to " + (box.y + box.height) + ", pointer at " + pointerY)
            if (row.pointsLeft) {
                verify(box.x >= handle.x + handle.width, "tip starts at " + box.x)
                verify(box.x <= handle.x + handle.width + 12, "tip starts at " + box.x)
            } else {
                verify(box.x + box.width <= handle.x, "tip ends at " + (box.x + box.width))
                verify(box.x + box.width >= handle.x - 12, "tip ends at " + (box.x + box.width))
            }
            mouseMove(root, 10, 10)
            tryCompare(tip, "visible", false)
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
