import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend
import "CaptureHints.js" as CaptureHints

// Everything that goes on air: capture, recording, replay, the LAN viewer,
// remote control, overlays and cameras. Actions the governor decides are
// handed to it; the rest act on their object. Two-state entries read their
// object at the moment of the trigger, for their text and for what they do.
GlassMenu {
    id: streamMenu

    // The shell's controller. Untyped: the interface's tests hand in a
    // stand-in for it.
    required property var appControl
    required property Governor governor
    required property DesktopDuplicator screenCapture
    // The settings block that keeps "Highlight clicks" (group "capture").
    required property QtObject capturePrefs
    required property StreamEncoder encoder
    required property ReplayBuffer replayBuffer
    required property StreamServer server
    required property ObsWebSocket obsws
    required property NowPlaying nowPlaying
    required property WebcamSource webcam
    // Where the operator enters a browser source's address.
    required property Popup browserPopup
    // Why the browser source on air shows nothing on the stream (its page
    // could not load); empty when it shows or none is on air.
    property string browserFailure: ""
    required property PhoneCamera phone
    // Pairing: the link as a QR code; it starts a camera that is not listening.
    required property PhonePopup phonePopup

    // Other programs on this display can capture the window, so the
    // password stays masked until the operator asks; every start hides it again.
    property bool passwordShown: false

    objectName: "streamMenu"
    title: qsTr("&Stream")

    function setOverlay(entry: Action, name: string) {
        streamMenu.governor.operatorAction("SetSceneOverlay", 0, name)
        entry.checked = Qt.binding(function () {
            return streamMenu.governor.sceneOverlay === name
        })
    }

    Action {
        text: qsTr("Restart capture") + "\tF5"
        shortcut: "F5"
        onTriggered: streamMenu.governor.operatorAction("RestartCapture")
    }
    Action {
        text: qsTr("Restart LAN stream")
        enabled: streamMenu.server.running
        onTriggered: {
            streamMenu.server.stop()
            streamMenu.server.start()
        }
    }
    Action {
        text: qsTr("Restart phone camera (new link)")
        enabled: streamMenu.phone.listening
        onTriggered: {
            // A new start makes a new pairing link.
            streamMenu.phone.stop()
            streamMenu.phone.start()
            streamMenu.phonePopup.show()
        }
    }
    MenuSeparator {}
    Action {
        text: streamMenu.screenCapture.active ? qsTr("Stop stream") : qsTr("Start stream")
        onTriggered: streamMenu.screenCapture.active = !streamMenu.screenCapture.active
    }
    StateAction {
        text: qsTr("Show cursor")
        target: streamMenu.screenCapture
        field: "showCursor"
    }
    StateAction {
        text: qsTr("Highlight clicks")
        target: streamMenu.capturePrefs
        field: "highlightClicks"
    }
    Action {
        objectName: "refreshMonitorsEntry"
        text: qsTr("Refresh monitors")
        onTriggered: streamMenu.screenCapture.refreshOutputs()
    }
    MenuSeparator {}
    Action {
        text: streamMenu.encoder.recording ? qsTr("Stop recording") : qsTr("Record to file")
        onTriggered: {
            if (streamMenu.encoder.recording)
                streamMenu.encoder.stopRecording()
            else
                streamMenu.encoder.startRecording()
        }
    }
    Action {
        text: qsTr("Record 10 seconds")
        enabled: !streamMenu.encoder.recording
        onTriggered: streamMenu.encoder.startRecording("", 10)
    }
    Action {
        // Over an empty buffer, where the pictures would come from.
        readonly property string toolTip: streamMenu.replayBuffer.active && streamMenu.replayBuffer.packetCount === 0
                                          ? qsTr("It fills once a LAN viewer watches or Twitch or YouTube publishing starts")
                                          : ""
        objectName: "saveReplayMenuEntry"
        // What a save would hold: "Last 0s" over an empty buffer says
        // nothing true.
        text: (!streamMenu.replayBuffer.active ? qsTr("Save Instant Replay (buffer off)")
               : streamMenu.replayBuffer.packetCount === 0 ? qsTr("Save Instant Replay (nothing to save yet)")
               : streamMenu.replayBuffer.bufferedSeconds === 0 ? qsTr("Save Instant Replay (under 1s)")
               : qsTr("Save Instant Replay (Last %1s)").arg(streamMenu.replayBuffer.bufferedSeconds)) + "\tF9"
        shortcut: "F9"
        enabled: streamMenu.replayBuffer.packetCount > 0
        onTriggered: streamMenu.governor.operatorAction("SaveReplay")
    }
    // A start that failed is told on its entry until the next start or
    // stop: the text says so, the tooltip says why and what to do.
    Action {
        readonly property bool startFailed: streamMenu.server.state === StreamServer.StartFailed
        readonly property string toolTip: startFailed ? streamMenu.server.status : ""
        objectName: "goLiveMenuEntry"
        text: streamMenu.server.running ? qsTr("Stop LAN stream")
                                        : startFailed ? qsTr("Go live on LAN (last start failed)")
                                                      : qsTr("Go live on LAN")
        onTriggered: {
            if (streamMenu.server.running)
                streamMenu.server.stop()
            else
                streamMenu.server.start()
        }
    }
    Action {
        readonly property bool startFailed: streamMenu.obsws.state === ObsWebSocket.StartFailed
        readonly property string toolTip: startFailed ? streamMenu.obsws.status : ""
        objectName: "obswsMenuEntry"
        text: streamMenu.obsws.running ? qsTr("Stop obs-websocket (%1 connected)").arg(streamMenu.obsws.clients)
                                       : startFailed ? qsTr("Start obs-websocket (last start failed)")
                                                     : qsTr("Start obs-websocket (Stream Deck, Streamer.bot)")
        onTriggered: {
            if (streamMenu.obsws.running)
                streamMenu.obsws.stop()
            else
                streamMenu.obsws.start()
        }
    }
    Action {
        enabled: false
        text: qsTr("obs-websocket: port %1, password %2")
                  .arg(streamMenu.obsws.port)
                  .arg(streamMenu.passwordShown ? streamMenu.obsws.password
                                                : "\u2022".repeat(streamMenu.obsws.password.length))
    }
    StateAction {
        text: qsTr("Show obs-websocket password")
        target: streamMenu
        field: "passwordShown"
    }
    Action {
        text: qsTr("Copy obs-websocket password")
        onTriggered: streamMenu.obsws.copyPassword()
    }
    Action {
        text: qsTr("New obs-websocket password")
        onTriggered: streamMenu.obsws.regeneratePassword()
    }
    MenuSeparator {}
    StateAction {
        text: qsTr("Now Playing card") + (streamMenu.nowPlaying.title !== "" ? "  (" + streamMenu.nowPlaying.title + ")"
                                                                              : "")
        target: streamMenu.nowPlaying
        field: "showInStream"
    }
    // In the look of the menu it opens from.
    GlassMenu {
        id: overlayMenu
        objectName: "overlayMenu"
        title: qsTr("Scene overlay") + (streamMenu.governor.sceneOverlay !== "none"
                                        && streamMenu.governor.sceneOverlay !== ""
                                        ? "  (" + streamMenu.governor.sceneOverlay + ")" : "")
        Action {
            id: overlayNone
            text: qsTr("None (live desktop)")
            checkable: true
            checked: streamMenu.governor.sceneOverlay === "none"
            onTriggered: streamMenu.setOverlay(overlayNone, "none")
        }
        Action {
            id: overlaySoon
            text: qsTr("Starting soon")
            checkable: true
            checked: streamMenu.governor.sceneOverlay === "starting-soon"
            onTriggered: streamMenu.setOverlay(overlaySoon, "starting-soon")
        }
        Action {
            id: overlayBack
            text: qsTr("Be right back")
            checkable: true
            checked: streamMenu.governor.sceneOverlay === "be-right-back"
            onTriggered: streamMenu.setOverlay(overlayBack, "be-right-back")
        }
        Action {
            id: overlayEnding
            text: qsTr("Stream ending")
            checkable: true
            checked: streamMenu.governor.sceneOverlay === "stream-ending"
            onTriggered: streamMenu.setOverlay(overlayEnding, "stream-ending")
        }
    }
    Action {
        // On air, the popup with the load error cannot be opened: the entry
        // tells it instead.
        readonly property string toolTip: streamMenu.browserFailure
        objectName: "browserSourceEntry"
        text: streamMenu.governor.browserSource !== "" ? qsTr("Remove browser source")
                                                       : qsTr("Add browser source (widget URL)...")
        onTriggered: {
            if (streamMenu.governor.browserSource !== "")
                streamMenu.governor.operatorAction("HideBrowserSource")
            else
                streamMenu.browserPopup.open()
        }
    }
    MenuSeparator {}
    Action {
        objectName: "phoneCameraEntry"
        text: streamMenu.phone.listening ? qsTr("Phone camera (pair / stop)") : qsTr("Add phone camera...")
        onTriggered: streamMenu.phonePopup.show()
    }
    StateAction {
        text: qsTr("Webcam in stream")
        target: streamMenu.webcam
        field: "active"
    }
    StateAction {
        // A Wayland desktop shares the whole screen: no program can keep its
        // window out of the picture. The entry is off there and says why;
        // the stored choice waits for an X11 session.
        readonly property bool possible: streamMenu.appControl.hideFromCaptureAvailable // qmllint disable compiler
        readonly property string toolTip: possible ? "" : CaptureHints.notOnWayland()
        objectName: "hideFromCaptureEntry"
        text: qsTr("Hide TavrelStream from screen capture")
        enabled: possible
        target: possible ? streamMenu.appControl : null
        field: "hideFromCapture"
    }
    Action {
        text: qsTr("Open viewer in browser")
        enabled: streamMenu.server.running
        onTriggered: { // qmllint disable compiler
            // The last link is the one with the local-host address.
            const urls = streamMenu.server.urls
            if (urls.length > 0)
                Qt.openUrlExternally(urls[urls.length - 1])
        }
    }
    StateAction {
        text: qsTr("H.265 (HEVC)")
        enabled: !streamMenu.encoder.recording
        target: streamMenu.encoder
        field: "hevc"
    }
    MenuSeparator {}
    Action {
        text: qsTr("Quit")
        onTriggered: Qt.quit()
    }
}
