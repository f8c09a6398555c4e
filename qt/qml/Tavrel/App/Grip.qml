import QtQuick

// One resize grip on the window's rim. The window manager resizes when it
// can (its own snapping, outlines and size hints); without one the grip
// follows the pointer itself and keeps the window's minimum size.
MouseArea {
    id: grip

    // Qt.LeftEdge, Qt.RightEdge, Qt.TopEdge, Qt.BottomEdge, alone or combined.
    required property int edges
    // Any QQuickWindow, hence untyped.
    readonly property var window: grip.Window.window

    // The pointer and the window's geometry at the press, in screen
    // coordinates, while the grip resizes by hand.
    property point pressGlobal
    property rect pressGeometry
    property bool resizingByHand: false

    hoverEnabled: true
    cursorShape: { // qmllint disable compiler
        const horizontal = grip.edges & (Qt.LeftEdge | Qt.RightEdge)
        const vertical = grip.edges & (Qt.TopEdge | Qt.BottomEdge)
        if (horizontal && vertical) {
            const falling = (grip.edges & Qt.LeftEdge && grip.edges & Qt.TopEdge)
                          || (grip.edges & Qt.RightEdge && grip.edges & Qt.BottomEdge)
            return falling ? Qt.SizeFDiagCursor : Qt.SizeBDiagCursor
        }
        return horizontal ? Qt.SizeHorCursor : Qt.SizeVerCursor
    }

    onPressed: function (mouse) {
        resizingByHand = !grip.window.startSystemResize(grip.edges)
        if (resizingByHand) {
            pressGlobal = grip.mapToGlobal(mouse.x, mouse.y)
            pressGeometry = Qt.rect(grip.window.x, grip.window.y, grip.window.width, grip.window.height)
        }
    }
    onPositionChanged: function (mouse) {
        if (resizingByHand && pressed)
            resizeTo(grip.mapToGlobal(mouse.x, mouse.y))
    }
    onReleased: resizingByHand = false
    onCanceled: resizingByHand = false

    function resizeTo(pointer: point) {
        const dx = pointer.x - pressGlobal.x
        const dy = pointer.y - pressGlobal.y
        const minW = Math.max(1, grip.window.minimumWidth) // qmllint disable compiler
        const minH = Math.max(1, grip.window.minimumHeight)
        let x = pressGeometry.x, y = pressGeometry.y
        let w = pressGeometry.width, h = pressGeometry.height
        if (grip.edges & Qt.RightEdge)
            w = Math.max(minW, pressGeometry.width + dx)
        if (grip.edges & Qt.BottomEdge)
            h = Math.max(minH, pressGeometry.height + dy)
        // Left and top move the opposite edge's partner: the right and
        // bottom edges stay where they were.
        if (grip.edges & Qt.LeftEdge) {
            w = Math.max(minW, pressGeometry.width - dx)
            x = pressGeometry.x + pressGeometry.width - w
        }
        if (grip.edges & Qt.TopEdge) {
            h = Math.max(minH, pressGeometry.height - dy)
            y = pressGeometry.y + pressGeometry.height - h
        }
        grip.window.x = x
        grip.window.y = y
        grip.window.width = w
        grip.window.height = h
    }
}
