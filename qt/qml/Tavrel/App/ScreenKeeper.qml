import QtQuick
import Tavrel.Backend

// Keeps a window within reach when the screens change under it: a screen
// that shrinks (a resolution change, a projector), a monitor unplugged, a
// desktop panel that grows. The window comes back inside the free area of
// the screen that holds its middle, smaller where it no longer fits, down
// to its minimum size. A maximised or full-screen window is sized by the
// window system, and a minimised one is seen to when it is shown again.
QtObject {
    id: keeper

    required property Window window

    // The window inside this area (logical pixels of the desktop).
    function fitInto(area: rect) {
        const w = keeper.window
        if (w.visibility !== Window.Windowed || area.width <= 0 || area.height <= 0) // qmllint disable compiler
            return
        const fitted = ScreenAreas.fitInside(Qt.rect(w.x, w.y, w.width, w.height), area,
                                             Qt.size(w.minimumWidth, w.minimumHeight))
        // Only what changed: each change is a request to the window system.
        const x = Math.round(fitted.x), y = Math.round(fitted.y)
        const width = Math.round(fitted.width), height = Math.round(fitted.height)
        if (width !== w.width)
            w.width = width
        if (height !== w.height)
            w.height = height
        if (x !== w.x)
            w.x = x
        if (y !== w.y)
            w.y = y
    }

    function keep() {
        const w = keeper.window
        keeper.fitInto(ScreenAreas.availableAreaAt(Qt.point(w.x + w.width / 2, w.y + w.height / 2))) // qmllint disable compiler
    }

    readonly property Connections screensWatch: Connections {
        target: ScreenAreas
        function onAreasChanged() {
            keeper.keep()
        }
    }
    readonly property Connections windowWatch: Connections {
        target: keeper.window
        function onVisibilityChanged() {
            keeper.keep()
        }
    }
}
