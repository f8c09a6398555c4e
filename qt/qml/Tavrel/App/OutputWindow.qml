import QtQuick
import QtQuick.Controls.Basic
import QtMultimedia
import Qt.labs.settings
import Tavrel.Backend

// A clean window with nothing but the composed picture, for other programs
// (OBS, Zoom, Discord) to capture: the main window keeps itself out of
// capture, this one never does. Its size is set in device pixels, so 1920x1080
// stays 1920x1080 on a scaled display; a size larger than the free area of
// its screen opens smaller, at half that area, so that it never covers the
// whole screen (it stays on top), and a first opening takes the place where
// it covers least of the main window. Frames flow only while it is shown.
Window {
    id: outputWin

    required property DesktopDuplicator capture
    // The settings file of the application; the window keeps its group "output" there.
    required property string settingsFile
    // The window whose screen a lost window comes back to (optional).
    property Window mainWindow: null

    property int pixelWidth: 1920
    property int pixelHeight: 1080
    property bool pinned: true
    property bool clickThrough: false
    readonly property real dpr: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1

    readonly property VideoSink videoSink: picture.videoSink
    // Whether the picture can be seen (the window shown, exposed, not minimised).
    readonly property alias pictureShown: picture.shown
    readonly property alias menu: outputMenu
    readonly property bool fullScreen: visibility === Window.FullScreen

    // Limits of a size given as text, and of a size read back from the
    // settings file (a stored 0 or 100000 would give an unusable window).
    readonly property int minPixelWidth: 320
    readonly property int maxPixelWidth: 7680
    readonly property int minPixelHeight: 180
    readonly property int maxPixelHeight: 4320
    // How much of a restored window must lie on some screen for it to stay
    // where it was; less than this is lost from view and is centred instead.
    readonly property int minVisiblePx: 64

    property bool restored: false
    // Whether the main window has been drawn: the window manager gives it
    // its place as it maps it, before its first frame. A window without a
    // place of its own opens only then, where it covers least of it.
    property bool mainDrawn: false
    property bool openWanted: false
    // Whether the window has a place of its own (restored, or shown before);
    // until then it opens on the main window's screen, where it covers
    // least of the main window.
    property bool placed: false
    // The free area (without the desktop's panels) of the screen the window
    // last opened on, in logical pixels of the desktop; empty until then.
    property rect screenArea: Qt.rect(0, 0, 0, 0)
    // The size the pixel size gives, and what of it the screen's free area
    // takes: all when it fits, else the same shape in half the area.
    readonly property int wantedWidth: logicalSide(pixelWidth)
    readonly property int wantedHeight: logicalSide(pixelHeight)
    readonly property real fitScale: fitScaleIn(screenArea, wantedWidth, wantedHeight)
    readonly property int fitWidth: Math.round(wantedWidth * fitScale)
    readonly property int fitHeight: Math.round(wantedHeight * fitScale)

    // A window of its own, not a dialog of the main window: it stays up when
    // the main window is minimised, and stacks on its own.
    transientParent: null
    title: qsTr("TavrelStream Output")
    color: "black"
    visible: false
    width: fitWidth
    height: fitHeight
    flags: Qt.Window | Qt.FramelessWindowHint | (pinned ? Qt.WindowStaysOnTopHint : 0) // qmllint disable compiler
           | (clickThrough ? Qt.WindowTransparentForInput : 0)

    // Halves go up: 1366 pixels at ratio 1.25 are 1093 logical pixels.
    function logicalSide(pixels: int): int {
        return Math.round(pixels / outputWin.dpr)
    }

    // 1 when the size fits the area (or no area is known yet), else the
    // scale that puts it in half the area's width and height.
    function fitScaleIn(area: rect, w: int, h: int): real {
        if (area.width <= 0 || area.height <= 0 || w <= 0 || h <= 0 || (w <= area.width && h <= area.height))
            return 1
        return Math.min(area.width / 2 / w, area.height / 2 / h)
    }

    // Shows the window; asked before the main window has been drawn (a
    // start-up switch), once it has.
    function open() {
        if (!placed && mainWindow && !mainDrawn)
            openWanted = true
        else
            visible = true
    }

    function setPixelSize(w: int, h: int) {
        // The stored settings come first: a size given at start-up (the
        // main window may ask before this window has completed) wins over
        // them and is stored in turn.
        restoreOnce()
        pixelWidth = w
        pixelHeight = h
        // The new size may not fit where the window is, or the screen at all.
        placeOnScreen()
    }

    // "WxH" with three to five digits on each side and a lower-case x, as a
    // whole (surrounding white space aside); the sides are then limited.
    function applySizeText(t): bool { // qmllint disable compiler
        const match = /^([0-9]{3,5})x([0-9]{3,5})$/.exec(String(t).trim()) // qmllint disable compiler
        if (!match)
            return false
        setPixelSize(clamp(parseInt(match[1], 10), minPixelWidth, maxPixelWidth),
                     clamp(parseInt(match[2], 10), minPixelHeight, maxPixelHeight))
        return true
    }

    function clamp(value: int, low: int, high: int): int {
        return Math.min(high, Math.max(low, value))
    }

    function sizeText(w: int, h: int): string {
        return w + " \u00d7 " + h + (h > w ? qsTr("  (vertical)") : "")
    }

    function toggleFullScreen() {
        if (fullScreen) {
            showNormal()
            // Back to the size the pixel size gives, whatever full screen did.
            width = Qt.binding(() => fitWidth) // qmllint disable compiler
            height = Qt.binding(() => fitHeight)
        } else {
            showFullScreen()
        }
    }

    // Every screen with its place on the desktop (logical pixels). The
    // tooling's description of the application object leaves this list out.
    function allScreens() {
        const listName = "screens"
        return Qt.application[listName] // qmllint disable compiler
    }

    // The area of the rectangle that lies on some screen, per side.
    function onSomeScreen(left: real, top: real, w: real, h: real): bool {
        const needW = Math.min(minVisiblePx, w), needH = Math.min(minVisiblePx, h)
        const screens = allScreens()
        for (let i = 0; i < screens.length; ++i) { // qmllint disable compiler
            const s = screens[i]
            const overlapW = Math.min(left + w, s.virtualX + s.width) - Math.max(left, s.virtualX)
            const overlapH = Math.min(top + h, s.virtualY + s.height) - Math.max(top, s.virtualY)
            if (overlapW >= needW && overlapH >= needH)
                return true
        }
        return false
    }

    // The window inside the free area of its screen, at the size that area
    // allows. Full screen is the window system's.
    function placeOnScreen() {
        if (fullScreen)
            return
        const main = mainWindow
        const probe = placed ? Qt.point(x + width / 2, y + height / 2)
                             : main ? Qt.point(main.x + main.width / 2, main.y + main.height / 2) // qmllint disable compiler
                                    : Qt.point(0, 0)
        placeIn(ScreenAreas.availableAreaAt(probe))
    }

    // Where it was, moved in as far as needed, or, without a place of its
    // own, where it covers least of the main window (a free side or a
    // corner of the area; the middle when nothing is to be avoided), so
    // that the main window stays usable under a window pinned above it.
    function placeIn(area: rect) {
        if (area.width <= 0 || area.height <= 0)
            return
        screenArea = area
        // The size the window takes in this area.
        const w = fitWidth, h = fitHeight
        const moved = ScreenAreas.fitInside(Qt.rect(x, y, w, h), area, Qt.size(w, h))
        const main = mainWindow
        const avoid = main ? Qt.rect(main.x, main.y, main.width, main.height) : Qt.rect(0, 0, 0, 0) // qmllint disable compiler
        const away = ScreenAreas.leastCoveringPlace(Qt.size(w, h), area, avoid)
        x = Math.round(placed ? moved.x : away.x)
        y = Math.round(placed ? moved.y : away.y)
        // Until it is shown, the main window may still move.
        if (!placed)
            placed = visible
    }

    // The menu opens at the pointer and stays on the part of the window that
    // lies in the screen's free area: a window dragged half off the screen
    // keeps its menu in sight (a menu taller than that part scrolls).
    function openMenu() {
        const pointer = outputWin.contentItem.mapToGlobal(mouse.mouseX, mouse.mouseY)
        const area = ScreenAreas.availableAreaAt(pointer)
        outputMenu.leftMargin = Math.max(0, area.x - x)
        outputMenu.topMargin = Math.max(0, area.y - y)
        outputMenu.rightMargin = Math.max(0, x + width - (area.x + area.width))
        outputMenu.bottomMargin = Math.max(0, y + height - (area.y + area.height))
        outputMenu.popup()
    }

    // A stored number, or undefined when the key is missing or holds no number.
    function storedNumber(key: string) {
        const value = outputPrefs.value(key, undefined)
        if (value === undefined || value === null || String(value).trim() === "")
            return undefined
        const n = Number(value)
        return isFinite(n) ? Math.round(n) : undefined // qmllint disable compiler
    }

    function storedBool(key: string) {
        const value = outputPrefs.value(key, undefined)
        if (value === undefined || value === null)
            return undefined
        if (value === true || value === false)
            return value // qmllint disable compiler
        const text = String(value).toLowerCase()
        return text === "true" ? true : text === "false" ? false : undefined
    }

    function restoreOnce() {
        if (!restored)
            restore()
    }

    function restore() {
        const w = storedNumber("pixelWidth"), h = storedNumber("pixelHeight")
        if (w !== undefined)
            pixelWidth = clamp(w, minPixelWidth, maxPixelWidth)
        if (h !== undefined)
            pixelHeight = clamp(h, minPixelHeight, maxPixelHeight)
        const pin = storedBool("pinned")
        if (pin !== undefined)
            pinned = pin // qmllint disable compiler
        // A window that would land on no screen is lost from view: it
        // opens in the middle of the main window's screen instead.
        const left = storedNumber("x"), top = storedNumber("y")
        if (left !== undefined && top !== undefined && onSomeScreen(left, top, width, height)) {
            x = left
            y = top
            placed = true
        }
        restored = true
        placeOnScreen()
    }

    function store(key: string, value) { // qmllint disable compiler
        if (restored)
            outputPrefs.setValue(key, value)
    }

    onPixelWidthChanged: store("pixelWidth", pixelWidth)
    onPixelHeightChanged: store("pixelHeight", pixelHeight)
    onPinnedChanged: store("pinned", pinned)
    // Only a shown, windowed position is the operator's: full screen and
    // the hidden window's placeholder are not.
    onXChanged: if (outputWin.visible && !outputWin.fullScreen) store("x", x)
    onYChanged: if (outputWin.visible && !outputWin.fullScreen) store("y", y)

    // Frames are copied for this window only while it is shown.
    onVisibleChanged: {
        restoreOnce()
        // The screens may have changed since the window was last shown.
        if (visible)
            placeOnScreen()
        if (capture)
            capture.outputSink = visible ? picture.videoSink : null
    }

    Component.onCompleted: restoreOnce()
    Component.onDestruction: {
        // Leave a sink that someone else set alone.
        if (capture && capture.outputSink === picture.videoSink)
            capture.outputSink = null
    }

    // Until it has a place of its own, the hidden window follows the main
    // window (its screen and where it lies there), so that it opens in its
    // place without a move: a move made as the window system maps the
    // window can be lost.
    Connections {
        target: outputWin.placed || outputWin.visible ? null : outputWin.mainWindow
        function onXChanged() { outputWin.placeOnScreen() }
        function onYChanged() { outputWin.placeOnScreen() }
        function onWidthChanged() { outputWin.placeOnScreen() }
        function onHeightChanged() { outputWin.placeOnScreen() }
    }

    Connections {
        target: outputWin.mainDrawn ? null : outputWin.mainWindow
        function onAfterAnimating() {
            outputWin.mainDrawn = true
            if (outputWin.openWanted) {
                outputWin.openWanted = false
                outputWin.visible = true
            }
        }
    }

    // A screen that shrinks or goes away leaves the shown window within
    // reach, fitted to what is left.
    Connections {
        target: outputWin.visible ? ScreenAreas : null
        function onAreasChanged() { outputWin.placeOnScreen() }
    }

    Settings {
        id: outputPrefs
        fileName: outputWin.settingsFile
        category: "output"
    }

    FramePicture {
        id: picture
        objectName: "picture"
        anchors.fill: parent
        fillMode: FramePicture.PreserveAspectFit
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton // qmllint disable compiler

        property point pressedAt
        property bool moving: false

        onPressed: function (event) {
            if (event.button === Qt.RightButton) {
                outputWin.openMenu()
                return
            }
            pressedAt = Qt.point(event.x, event.y)
            moving = false
        }
        // The system move starts only once the pointer has travelled: moving
        // on the press itself swallows the second click of a double click.
        onPositionChanged: function (event) {
            if (moving || !(event.buttons & Qt.LeftButton))
                return
            if (Math.abs(event.x - pressedAt.x) >= Qt.styleHints.startDragDistance
                    || Math.abs(event.y - pressedAt.y) >= Qt.styleHints.startDragDistance) {
                moving = true
                outputWin.startSystemMove()
            }
        }
        onDoubleClicked: function (event) {
            if (event.button === Qt.LeftButton)
                outputWin.toggleFullScreen()
        }
    }

    // A check mark that follows its property: a click toggles the action
    // itself, which would cut it loose from the property; it is bound again.
    component BoundCheck: Action {
        id: entry
        property bool isOn: false
        signal chosen
        checkable: true
        checked: isOn
        onTriggered: {
            chosen()
            checked = Qt.binding(() => entry.isOn) // qmllint disable compiler
        }
    }

    // In the look of the main window's menus, every label on one line.
    GlassMenu {
        id: outputMenu
        objectName: "outputMenu"

        BoundCheck {
            objectName: "outputSize1280x720"
            text: outputWin.sizeText(1280, 720)
            isOn: outputWin.pixelWidth === 1280 && outputWin.pixelHeight === 720
            onChosen: outputWin.setPixelSize(1280, 720)
        }
        BoundCheck {
            objectName: "outputSize1920x1080"
            text: outputWin.sizeText(1920, 1080)
            isOn: outputWin.pixelWidth === 1920 && outputWin.pixelHeight === 1080
            onChosen: outputWin.setPixelSize(1920, 1080)
        }
        BoundCheck {
            objectName: "outputSize2560x1440"
            text: outputWin.sizeText(2560, 1440)
            isOn: outputWin.pixelWidth === 2560 && outputWin.pixelHeight === 1440
            onChosen: outputWin.setPixelSize(2560, 1440)
        }
        BoundCheck {
            objectName: "outputSize3840x2160"
            text: outputWin.sizeText(3840, 2160)
            isOn: outputWin.pixelWidth === 3840 && outputWin.pixelHeight === 2160
            onChosen: outputWin.setPixelSize(3840, 2160)
        }
        BoundCheck {
            objectName: "outputSize1080x1920"
            text: outputWin.sizeText(1080, 1920)
            isOn: outputWin.pixelWidth === 1080 && outputWin.pixelHeight === 1920
            onChosen: outputWin.setPixelSize(1080, 1920)
        }
        MenuSeparator {}
        BoundCheck {
            objectName: "outputPin"
            text: qsTr("Pin on top")
            isOn: outputWin.pinned
            onChosen: outputWin.pinned = !outputWin.pinned
        }
        BoundCheck {
            objectName: "outputClickThrough"
            text: qsTr("Click-through (turn off from the main window)")
            isOn: outputWin.clickThrough
            onChosen: outputWin.clickThrough = !outputWin.clickThrough
        }
        Action {
            objectName: "outputFullScreen"
            text: qsTr("Full screen (double-click)")
            onTriggered: outputWin.toggleFullScreen()
        }
        MenuSeparator {}
        Action {
            objectName: "outputClose"
            text: qsTr("Close output")
            onTriggered: outputWin.close()
        }
    }
}
