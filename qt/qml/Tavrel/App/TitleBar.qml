import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The window's own title bar: it moves the window, maximises and restores
// it on a double click, and holds the status dot, the name, the menu bar
// (the items given to it) and the three window buttons.
Rectangle {
    id: bar

    // The menu bar goes here, between the divider and the spacer.
    default property alias menus: menuSlot.data
    // Any QQuickWindow (a test's view too), hence untyped.
    readonly property var window: bar.Window.window
    readonly property bool maximised: bar.window !== null && bar.window.visibility === Window.Maximized // qmllint disable compiler
    // The status dot's opacity: a 2.8 s breath from 1.0 down to 0.4 and back.
    readonly property real pulseOpacity: 1.0 - 0.3 * (1 - Math.cos(2 * Math.PI * pulse.phase))
    readonly property alias pulseRunning: pulse.running

    implicitHeight: 36
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: Theme.sheen }
        GradientStop { position: 0.5; color: Theme.glass }
        GradientStop { position: 1.0; color: Theme.sheen }
    }

    function toggleMaximised() {
        if (bar.maximised)
            bar.window.showNormal()
        else
            bar.window.showMaximized()
    }

    function runWindowAction(action: string) {
        if (action === "minimise")
            bar.window.showMinimized()
        else if (action === "maximise")
            bar.toggleMaximised()
        else if (action === "quit")
            Qt.quit()
    }

    // Presses on the menu titles and the window buttons belong to them:
    // they neither move the window nor count towards a double click.
    function onControl(position: point): bool {
        for (const item of [menuSlot, buttons]) { // qmllint disable compiler
            const p = item.mapFromItem(bar, position.x, position.y)
            if (p.x >= 0 && p.y >= 0 && p.x < item.width && p.y < item.height)
                return true
        }
        return false
    }

    // The pulse is stepped at 10 Hz rather than animated at the display's
    // rate: every step redraws the whole window, and a smooth fade of a
    // 10 px dot is not worth a large share of a core on air.
    Timer {
        id: pulse
        readonly property double periodMs: 2800
        readonly property double startMs: Date.now()
        property real phase: 0
        interval: 100
        repeat: true
        running: bar.window !== null && bar.window.visibility !== Window.Minimized // qmllint disable compiler
                 && bar.window.visibility !== Window.Hidden
        onTriggered: phase = ((Date.now() - startMs) % periodMs) / periodMs
    }

    // Moves nothing itself: the window manager carries out the move, with
    // its snapping. Without one the window follows the pointer from here.
    DragHandler {
        id: mover
        property point pressGlobal
        property point pressWindow
        property bool byHand: false
        target: null
        grabPermissions: PointerHandler.TakeOverForbidden
        onActiveChanged: {
            if (!active) {
                byHand = false
                return
            }
            if (bar.onControl(centroid.pressPosition))
                return
            byHand = !bar.window.startSystemMove()
            if (byHand) {
                pressGlobal = bar.mapToGlobal(centroid.pressPosition.x, centroid.pressPosition.y) // qmllint disable compiler
                pressWindow = Qt.point(bar.window.x, bar.window.y)
                followPointer()
            }
        }
        onCentroidChanged: {
            if (active && byHand)
                followPointer()
        }
        function followPointer() {
            const now = bar.mapToGlobal(centroid.position.x, centroid.position.y)
            bar.window.x = pressWindow.x + now.x - pressGlobal.x // qmllint disable compiler
            bar.window.y = pressWindow.y + now.y - pressGlobal.y
        }
    }

    TapHandler {
        acceptedButtons: Qt.LeftButton
        onDoubleTapped: function (eventPoint) {
            if (!bar.onControl(eventPoint.position))
                bar.toggleMaximised()
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        spacing: 10

        Rectangle {
            id: statusDot
            objectName: "statusDot"
            implicitWidth: 10
            implicitHeight: 10
            radius: 5
            color: Theme.neon
            opacity: bar.pulseOpacity
        }

        Image {
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            source: "qrc:/assets/premium/icons/tavrelstream-icon.svg"
            sourceSize.width: 18
            sourceSize.height: 18
            smooth: true
        }

        Label {
            objectName: "windowTitle"
            text: bar.window ? bar.window.title : "" // qmllint disable compiler
            // The title is shown as it is set, never read as markup.
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 13
            font.bold: true
            font.letterSpacing: 1.2
        }

        Rectangle {
            Layout.leftMargin: 8
            implicitWidth: 1
            implicitHeight: 16
            color: Theme.sheen
        }

        RowLayout {
            id: menuSlot
            Layout.leftMargin: 6
            Layout.fillHeight: true
            spacing: 10
        }

        Item {
            Layout.fillWidth: true
        }

        Row {
            id: buttons
            Layout.fillHeight: true
            Repeater {
                model: [
                    { glyph: "\u2013", action: "minimise", danger: false },
                    { glyph: "\u25a1", action: "maximise", danger: false },
                    { glyph: "\u2715", action: "quit", danger: true }
                ]
                delegate: WindowButton {
                    required property var modelData
                    objectName: "windowButton_" + modelData.action // qmllint disable compiler
                    windowAction: modelData.action // qmllint disable compiler
                    glyph: modelData.glyph // qmllint disable compiler
                    danger: modelData.danger // qmllint disable compiler
                }
                onItemAdded: function (index, item) {
                    const button = item as WindowButton
                    button.height = Qt.binding(() => buttons.height)
                    button.clicked.connect(() => bar.runWindowAction(button.windowAction))
                }
            }
        }
    }

    // The line along the bar's bottom edge.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.edge
        opacity: 0.7
    }
}
