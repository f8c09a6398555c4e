import QtQuick
import QtQuick.Controls
import QtMultimedia
import Qt.labs.settings
import Tavrel.Backend

// A clean window with nothing but the composed picture, for other programs
// (OBS, Zoom, Discord) to capture: the main window keeps itself out of
// capture, this one never does. Its size is set in device pixels, so 1920x1080
// stays 1920x1080 on a scaled display. Frames flow only while it is shown.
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

    // A window of its own, not a dialog of the main window: it stays up when
    // the main window is minimised, and stacks on its own.
    transientParent: null
    title: qsTr("TavrelStream Output")
    color: "black"
    visible: false
    width: logicalSide(pixelWidth)
    height: logicalSide(pixelHeight)
    flags: Qt.Window | Qt.FramelessWindowHint | (pinned ? Qt.WindowStaysOnTopHint : 0) // qmllint disable compiler
           | (clickThrough ? Qt.WindowTransparentForInput : 0)

    // Halves go up: 1366 pixels at ratio 1.25 are 1093 logical pixels.
    function logicalSide(pixels: int): int {
        return Math.round(pixels / outputWin.dpr)
    }

    function setPixelSize(w: int, h: int) {
        // The stored settings come first: a size given at start-up (the
        // main window may ask before this window has completed) wins over
        // them and is stored in turn.
        restoreOnce()
        pixelWidth = w
        pixelHeight = h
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
            width = Qt.binding(() => logicalSide(pixelWidth)) // qmllint disable compiler
            height = Qt.binding(() => logicalSide(pixelHeight))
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

    function centreOnMainScreen() {
        const screens = allScreens()
        let s = screens[0]
        if (mainWindow && mainWindow.screen) {
            for (let i = 0; i < screens.length; ++i) { // qmllint disable compiler
                if (screens[i].name === mainWindow.screen.name)
                    s = screens[i]
            }
        }
        if (!s)
            return
        x = Math.round(s.virtualX + (s.width - width) / 2)
        y = Math.round(s.virtualY + (s.height - height) / 2)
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
        const left = storedNumber("x"), top = storedNumber("y")
        if (left !== undefined && top !== undefined) {
            if (onSomeScreen(left, top, width, height)) {
                x = left
                y = top
            } else {
                centreOnMainScreen()
            }
        }
        restored = true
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
        if (capture)
            capture.outputSink = visible ? picture.videoSink : null
    }

    Component.onCompleted: restoreOnce()
    Component.onDestruction: {
        // Leave a sink that someone else set alone.
        if (capture && capture.outputSink === picture.videoSink)
            capture.outputSink = null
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
                outputMenu.popup()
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

    // A check mark that follows its property: a click toggles the item
    // itself, which would cut it loose from the property; it is bound again.
    component BoundCheck: MenuItem {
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

    // A menu is not widened to its longest entry by itself.
    TextMetrics {
        id: longestEntry
        font: outputMenu.font
        text: qsTr("Click-through (turn off from the main window)")
    }

    Menu {
        id: outputMenu
        width: Math.ceil(longestEntry.advanceWidth) + 96

        BoundCheck {
            text: outputWin.sizeText(1280, 720)
            isOn: outputWin.pixelWidth === 1280 && outputWin.pixelHeight === 720
            onChosen: outputWin.setPixelSize(1280, 720)
        }
        BoundCheck {
            text: outputWin.sizeText(1920, 1080)
            isOn: outputWin.pixelWidth === 1920 && outputWin.pixelHeight === 1080
            onChosen: outputWin.setPixelSize(1920, 1080)
        }
        BoundCheck {
            text: outputWin.sizeText(2560, 1440)
            isOn: outputWin.pixelWidth === 2560 && outputWin.pixelHeight === 1440
            onChosen: outputWin.setPixelSize(2560, 1440)
        }
        BoundCheck {
            text: outputWin.sizeText(3840, 2160)
            isOn: outputWin.pixelWidth === 3840 && outputWin.pixelHeight === 2160
            onChosen: outputWin.setPixelSize(3840, 2160)
        }
        BoundCheck {
            text: outputWin.sizeText(1080, 1920)
            isOn: outputWin.pixelWidth === 1080 && outputWin.pixelHeight === 1920
            onChosen: outputWin.setPixelSize(1080, 1920)
        }
        MenuSeparator {}
        BoundCheck {
            text: qsTr("Pin on top")
            isOn: outputWin.pinned
            onChosen: outputWin.pinned = !outputWin.pinned
        }
        BoundCheck {
            text: qsTr("Click-through (turn off from the main window)")
            isOn: outputWin.clickThrough
            onChosen: outputWin.clickThrough = !outputWin.clickThrough
        }
        MenuItem {
            text: qsTr("Full screen (double-click)")
            onTriggered: outputWin.toggleFullScreen()
        }
        MenuSeparator {}
        MenuItem {
            text: qsTr("Close output")
            onTriggered: outputWin.close()
        }
    }
}
