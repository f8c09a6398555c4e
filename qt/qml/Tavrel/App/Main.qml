import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qt.labs.settings
import Tavrel.Backend

// The main window and the owner of the whole backend: every backend object is
// an element here, linked to its peers, and rebuilt by an interface reload.
ApplicationWindow {
    id: win

    readonly property string settingsFile: AppControl.settingsFilePath
    // Set by "--record": the end of the recording ends the program.
    property bool autoQuit: false
    // Asked once per load: without a compositing manager the transparent
    // corners would show black, so the frame is drawn square and unlit.
    readonly property bool composited: AppControl.compositorRunning()
    readonly property int frameRadius: win.composited && win.visibility !== Window.Maximized ? 14 : 0
    readonly property int rimPx: Theme.rim

    visible: true
    width: 1040
    height: 660
    minimumWidth: 640
    minimumHeight: 400
    title: qsTr("TavrelStream")
    flags: Qt.Window | Qt.FramelessWindowHint // qmllint disable compiler
    color: win.composited ? "transparent" : Theme.void_

    // ---- Backend graph, in order of creation ------------------------------
    // Links may name elements declared further down: the engine sets them
    // once every element exists.

    GpuDiscovery {
        id: gpus
    }

    DesktopDuplicator {
        id: screenCapture
        maxFps: 30
        active: true
        videoSink: previewPane.videoSink
        // The preview gets frames of about its own size, not the whole screen.
        previewSize: previewPane.previewSizePx
        // Nobody looks at a hidden or minimised window: no preview copies then.
        previewWanted: previewPane.pictureShown || outputWin.pictureShown
        outputIndex: content.monitorIndex
        highlightClicks: capturePrefs.highlightClicks
    }

    // The rules of the runs that end by themselves (--record, --soak,
    // --snapshot), read from the capture's and the recorder's states: the
    // run ends here, with exit code 0 or with the reason and code 1. The
    // window alone waits for the user and the desktop as long as they take.
    TimedRun {
        id: timedRun
        capture: screenCapture
        recorder: encoder
        onSucceeded: Qt.exit(0)
        onFailed: reason => AppControl.failRun(reason)
    }

    Settings {
        id: capturePrefs
        fileName: win.settingsFile
        category: "capture"
        property bool highlightClicks: false
    }

    StreamEncoder {
        id: encoder
        bitrateKbps: 8000
        source: screenCapture
        preferredApi: gpus.preferredEncoder
    }

    StreamEncoder {
        id: liveEncoder
        bitrateKbps: 10000
        hevc: false // H.264 only: every browser decodes it
        source: screenCapture
        preferredApi: gpus.preferredEncoder
    }

    ReplayBuffer {
        id: replayBuffer
        active: true
        maxDurationSeconds: 30
        encoder: liveEncoder
    }

    StreamServer {
        id: server
        httpPort: 8080
        wsPort: 8765
        encoder: liveEncoder
        desktopAudio: systemAudio
        microphoneAudio: micAudio
    }

    LocalAi {
        id: ai
        rediscoverMs: 30000
        screen: screenCapture
    }

    // A soak run: a telemetry row at start and every 30 s, then the run's end
    // after `total` ticks (it fails when the capture gave no picture).
    Timer {
        id: soakTimer
        property int total: 0
        property int n: 0
        property real startedMs: 0
        readonly property int periodMs: 30000
        interval: periodMs
        repeat: true
        function begin(ticks) { // qmllint disable compiler
            total = ticks // qmllint disable compiler
            n = 0
            startedMs = Date.now()
            interval = periodMs
            start()
        }
        onTriggered: {
            n += 1
            // Only the run's first row starts the file: the row at 30 s also
            // has minute mark 0 and must not erase it.
            governor.appendSoakRow(Math.floor(n / 2), false)
            if (n >= total) {
                stop()
                timedRun.endSoak()
                return
            }
            // Each tick is aimed at its mark from the start: a late tick (a
            // busy machine, the timer's own slack) must not push every later
            // row back with it.
            interval = Math.max(1, startedMs + (n + 1) * periodMs - Date.now())
        }
    }

    // A snapshot run: the window draws its own body (it hides itself from
    // screen capture), saves it and quits; exit code 1 when no file came of it.
    Timer {
        id: snapTimer
        property string path
        interval: 2500
        onTriggered: { // qmllint disable compiler
            const started = body.grabToImage(function (result) {
                // Saved opaque: the window's picture has no holes.
                if (DesktopFiles.savePicture(result.image, snapTimer.path))
                    Qt.quit()
                else
                    AppControl.failRun("Snapshot: could not write " + snapTimer.path)
            })
            if (!started)
                AppControl.failRun("Snapshot: the window could not be drawn into an image")
        }
    }

    UpdateChecker {
        id: updater
    }

    WebcamSource {
        id: webcam
        composite: screenCapture
        deviceName: webcamPrefs.deviceName
        mirror: webcamPrefs.mirror
    }

    // Only a camera the operator picks is saved here, never one the webcam picked itself.
    Settings {
        id: webcamPrefs
        fileName: win.settingsFile
        category: "webcam"
        property string deviceName: ""
        property bool mirror: true
    }

    // The phone as a wireless camera, paired by QR code; its picture goes
    // into the capture's camera layer.
    PhoneCamera {
        id: phone
        overlayInStream: true
        composite: screenCapture
    }

    // What the phone's camera page shows on its buttons, and what they do here.
    PhoneRemoteBridge {
        phone: phone
        screenCapture: screenCapture
        encoder: encoder
        server: server
        governor: governor
        timedRecording: win.autoQuit
    }

    CameraHotkeys {
        screenCapture: screenCapture
    }

    // Remote control for obs-websocket tools (stream decks, bots); records
    // with `encoder` (never stopping a timed recording, whose end quits),
    // and hands every stream action to the governor.
    ObsWebSocket {
        id: obsws
        port: 4455
        governor: governor
        capture: screenCapture
        recorder: encoder
        server: server
        phone: phone
        timedRecording: win.autoQuit
        allowedOrigins: remotePrefs.allowedOrigins
    }

    // Web pages allowed to use the remote control, by origin: edited in
    // settings.ini only ("remote/allowedOrigins", a comma-separated list).
    Settings {
        id: remotePrefs
        fileName: win.settingsFile
        category: "remote"
        property var allowedOrigins: []
    }

    NowPlaying {
        id: nowPlaying
        composite: screenCapture
    }

    // The sign-ins load their stored tokens and check them at start.
    YouTubeAuth {
        id: youtubeAuth
    }

    // The feed to the YouTube broadcast: the live encoder's picture with
    // sound of its own (microphone, desktop or silence); the governor starts
    // and stops it.
    YouTubePublish {
        id: youtubePublish
        encoder: liveEncoder
    }

    // The broadcast on YouTube: lists, selects or prepares it, hands its
    // ingest to the feed, follows its health and chat; every change on
    // YouTube goes through the governor first.
    YouTubeService {
        id: youtubeService
        auth: youtubeAuth
        publisher: youtubePublish
        governor: governor
    }

    TwitchAuth {
        id: twitchAuth
    }

    // Publishing to Twitch: the live encoder's picture with what the PC plays
    // and the microphone, over RTMP; the governor starts and stops it.
    TwitchPublish {
        id: twitchPublish
        auth: twitchAuth
        encoder: liveEncoder
        audio: systemAudio
        mic: micAudio
    }

    // --twitch-test: once the sign-in has loaded its stored tokens, a
    // bandwidth test to Twitch (not public), started through the governor.
    Timer {
        id: twitchTestTimer
        interval: 4000
        onTriggered: {
            twitchPublish.testMode = true
            governor.operatorAction("StartPublish", 0, "twitch")
        }
    }

    // The broadcaster's own chat, read over EventSub; the operator's messages
    // go out through the governor.
    TwitchChat {
        id: twitchChat
        auth: twitchAuth
        governor: governor
    }

    AudioCapture {
        id: systemAudio
    }

    AudioCapture {
        id: micAudio
        microphone: true
    }

    Settings {
        id: audioPrefs
        fileName: win.settingsFile
        category: "audio"
        property string desktopDevice: ""
        property real desktopGain: 1.0
        property bool desktopMuted: false
        property string micDevice: ""
        property real micGain: 1.0
        property bool micMuted: false
    }

    Connections {
        target: systemAudio
        function onControlsChanged() {
            audioPrefs.desktopGain = systemAudio.gain
            audioPrefs.desktopMuted = systemAudio.muted
        }
        function onStateChanged() {
            audioPrefs.desktopDevice = systemAudio.deviceId
        }
    }

    Connections {
        target: micAudio
        function onControlsChanged() {
            audioPrefs.micGain = micAudio.gain
            audioPrefs.micMuted = micAudio.muted
        }
        function onStateChanged() {
            audioPrefs.micDevice = micAudio.deviceId
        }
    }

    // The channel's title, category, stream and chat settings, and the
    // operator's changes to them, each one through the governor.
    TwitchChannel {
        id: twitchChannel
        auth: twitchAuth
        governor: governor
    }

    Settings {
        id: qualityPrefs
        fileName: win.settingsFile
        category: "quality"
        property string preset: ""
        // A stored preset is applied after the window's own start-up, on a
        // later turn of the event loop.
        Component.onCompleted: {
            if (preset !== "")
                storedPreset.start()
        }
    }

    Timer {
        id: storedPreset
        interval: 0
        onTriggered: governor.applyPreset(qualityPrefs.preset)
    }

    Connections {
        target: governor
        // A hand-tuned quality ("Custom") is not restored at the next start.
        function onQualityPresetChanged() {
            qualityPrefs.preset = governor.qualityPreset === "Custom" ? "" : governor.qualityPreset
        }
    }

    // Every stream action passes the governor: it decides, applies and audits.
    Governor {
        id: governor
        capture: screenCapture
        liveEncoder: liveEncoder
        server: server
        ai: ai
        obs: obsws
        twitchAuth: twitchAuth
        twitchPublish: twitchPublish
        twitchChannel: twitchChannel
        twitchChat: twitchChat
        youtubeService: youtubeService
        youtubePublish: youtubePublish
        replayBuffer: replayBuffer
    }

    // Going live where the privacy rule cannot see windows (Wayland without
    // sway's IPC) is said at that moment, in the window and in the log.
    readonly property bool onAir: server.running || twitchPublish.publishing || youtubePublish.publishing
    onOnAirChanged: {
        if (!win.onAir || governor.privacyRuleSeesWindows)
            return
        console.warn("Privacy rule: going live, but it cannot see windows on this desktop;"
                     + " a protected window in front is not masked")
        privacyBlindNote.open()
    }

    PrivacyBlindNote {
        id: privacyBlindNote
    }

    // The browser source on air, rendered off screen into the capture's
    // browser layer; the popup where the operator enters its address.
    BrowserSourceHost {
        id: browserHost
        governor: governor
        screenCapture: screenCapture
    }

    BrowserSourcePopup {
        id: browserPopup
        governor: governor
        lastError: browserHost.lastError
    }

    UpdatePopup {
        id: updatePopup
        updater: updater
    }

    // The clean, capturable picture of the stream, hidden until asked for.
    OutputWindow {
        id: outputWin
        capture: screenCapture
        settingsFile: win.settingsFile
        mainWindow: win
    }

    // A screen that shrinks or goes away leaves the window within reach.
    ScreenKeeper {
        window: win
    }

    // ---- Start-up ----------------------------------------------------------

    // The saved audio controls come back before anything captures sound;
    // then the desktop sound starts (its meter is live from launch; the
    // viewer and the publishers take their sound from it), the microphone
    // waits for the operator.
    function restoreAudio() {
        // Every saved value of a source is read before the first is applied:
        // applying one triggers the handlers above, which write all of them back.
        const dDevice = audioPrefs.desktopDevice, dGain = audioPrefs.desktopGain, dMuted = audioPrefs.desktopMuted
        systemAudio.deviceId = dDevice
        systemAudio.gain = dGain
        systemAudio.muted = dMuted
        const mDevice = audioPrefs.micDevice, mGain = audioPrefs.micGain, mMuted = audioPrefs.micMuted
        micAudio.deviceId = mDevice
        micAudio.gain = mGain
        micAudio.muted = mMuted
        systemAudio.start()
    }

    // The command-line switches, in their fixed order (the shell has read
    // and checked them: a value that does not parse never gets this far).
    function applySwitches(s) { // qmllint disable compiler
        if (s.live) // qmllint disable compiler
            server.start()
        if (s.phonecam)
            phone.start()
        if (s.obsws)
            obsws.start()
        if (s.webcam)
            webcam.active = true
        if (s.twitchTest)
            twitchTestTimer.start()

        if (s.browserSource !== undefined)
            governor.operatorAction("ShowBrowserSource", 0, s.browserSource)
        if (s.size !== undefined) {
            win.width = s.size.width
            win.height = s.size.height
        }
        if (s.tab !== undefined)
            rightRail.currentTab = s.tab
        if (s.output !== undefined) {
            if (s.output.size !== undefined)
                outputWin.applySizeText(s.output.size)
            outputWin.open()
        }

        if (s.soakMinutes !== undefined) {
            timedRun.beginSoak()
            soakTimer.begin(2 * s.soakMinutes)
            governor.appendSoakRow(0)
        }
        if (s.snapshot !== undefined) {
            timedRun.beginSnapshot()
            snapTimer.path = s.snapshot
            snapTimer.start()
        }
        if (s.record !== undefined) {
            win.autoQuit = true
            timedRun.beginRecording(s.record.path, s.record.seconds)
        }
    }

    Component.onCompleted: { // qmllint disable compiler
        const s = AppControl.switches
        // A reload during a timed run would run it again and overwrite its
        // output; the old graph finished that output, so the run ends here.
        if (AppControl.isReloading() && (s.soakMinutes !== undefined || s.snapshot !== undefined
                                         || s.record !== undefined)) {
            console.info("Interface reloaded during a timed run: quitting")
            Qt.quit()
            return
        }
        restoreAudio()
        applySwitches(s)
    }

    // Closing the window is the normal road to quit; a reload closes it too,
    // and then the shell loads the window again.
    onClosing: function (close) {
        if (!AppControl.isReloading())
            Qt.quit()
    }

    // ---- Rails -------------------------------------------------------------

    // What the operator wants open; whether a rail is shown also depends on
    // the window's width.
    property bool sourcesOpen: true
    property bool aiOpen: true

    Settings {
        id: railPrefs
        fileName: win.settingsFile
        category: "rails"
        property alias left: win.sourcesOpen
        property alias right: win.aiOpen
    }

    Shortcut {
        sequence: "Ctrl+["
        context: Qt.ApplicationShortcut
        onActivated: win.sourcesOpen = !win.sourcesOpen
    }
    Shortcut {
        sequence: "Ctrl+]"
        context: Qt.ApplicationShortcut
        onActivated: win.aiOpen = !win.aiOpen
    }

    PhonePopup {
        id: phonePopup
        objectName: "phonePopup"
        phone: phone
    }

    // Test runs (TAVREL_TEST) keep a map of the named items' places in the
    // window, so the application tests click where things really are. Other
    // runs never make the writer: walking every item twice a second costs
    // the GUI thread time an ordinary run has no use for.
    Loader {
        active: DesktopFiles.windowMapWanted
        sourceComponent: Timer {
            id: mapWriter

            function uiMap() {
                const map = {} // qmllint disable compiler
                // Items of the output window carry "window": "output" and
                // places in that window.
                let inOutput = false
                const visit = item => {
                    if (!item.visible)
                        return
                    if (item.objectName.length > 0 && item.width > 0 && item.height > 0) {
                        const at = item.mapToItem(null, 0, 0)
                        const entry = { x: Math.round(at.x), y: Math.round(at.y),
                                        width: Math.round(item.width), height: Math.round(item.height) }
                        // What the item shows, where it has it, and how tall
                        // its text is drawn (a squeezed label's text runs
                        // past its own height over what lies below).
                        if (typeof item.text === "string")
                            entry.text = item.text
                        if (item instanceof Text)
                            entry.textHeight = Math.round(item.contentHeight)
                        if (typeof item.on === "boolean")
                            entry.on = item.on
                        if (typeof item.checked === "boolean")
                            entry.checked = item.checked
                        // Whether a click would do anything.
                        entry.enabled = item.enabled
                        if (item.color !== undefined)
                            entry.color = "" + item.color
                        if (inOutput)
                            entry.window = "output"
                        map[item.objectName] = entry
                    }
                    for (let i = 0; i < item.children.length; ++i)
                        visit(item.children[i])
                }
                visit(win.contentItem.parent ? win.contentItem.parent : win.contentItem)
                if (outputWin.visible) {
                    inOutput = true
                    visit(outputWin.contentItem.parent ? outputWin.contentItem.parent : outputWin.contentItem)
                }
                return map
            }

            interval: 500
            repeat: true
            running: true
            onTriggered: {
                if (!DesktopFiles.writeTestFile(JSON.stringify(mapWriter.uiMap())))
                    stop()
            }
        }
    }

    // ---- The frame: glow, rim and the body that holds the content --------

    Rectangle {
        id: glow
        anchors.fill: parent
        visible: win.composited
        color: "transparent"
        radius: win.frameRadius + 2
        border.width: 2
        border.color: Theme.glowLine
    }

    Rectangle {
        id: rimRect
        anchors.fill: parent
        anchors.margins: 2
        radius: win.frameRadius
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.edge }
            GradientStop { position: 0.18; color: Theme.sheen }
            GradientStop { position: 0.55; color: Theme.void_ }
            GradientStop { position: 0.85; color: Theme.sheen }
            GradientStop { position: 1.0; color: Theme.edge }
        }
    }

    // The picture of the window that "--snapshot" saves.
    Rectangle {
        id: body
        anchors.fill: rimRect
        anchors.margins: win.rimPx
        radius: Math.max(0, win.frameRadius - win.rimPx)
        clip: true
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.glass }
            GradientStop { position: 1.0; color: Theme.void_ }
        }
        border.width: 1
        border.color: Theme.bodyBorder

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            TitleBar {
                id: titleBar
                Layout.fillWidth: true
                Layout.preferredHeight: 36

                GlassMenuBar {
                    id: menu
                    Layout.fillHeight: true

                    AppMenu {
                        appControl: AppControl
                    }
                    StreamMenu {
                        appControl: AppControl
                        governor: governor
                        screenCapture: screenCapture
                        capturePrefs: capturePrefs
                        encoder: encoder
                        replayBuffer: replayBuffer
                        server: server
                        obsws: obsws
                        nowPlaying: nowPlaying
                        webcam: webcam
                        browserPopup: browserPopup
                        browserFailure: browserHost.failure
                        phone: phone
                        phonePopup: phonePopup
                    }
                    ViewMenu {
                        appControl: AppControl
                        window: win
                        gpus: gpus
                        ai: ai
                        outputWin: outputWin
                    }
                    HelpMenu {
                        updater: updater
                        gpus: gpus
                        updatePopup: updatePopup
                    }
                }
                Label {
                    visible: AppControl.hideFromCapture && !AppControl.captureAffinityOk
                    text: qsTr("Window may appear in capture")
                    color: "#f0b429"
                }
            }

            // The content column: the row of rails and preview, then the
            // toolbar and the status line.
            ColumnLayout {
                id: contentColumn
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 10
                spacing: 8

                RowLayout {
                    id: contentRow
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 4

                    SourcesRail {
                        id: leftRail
                        objectName: "leftRail"
                        readonly property bool shown: win.sourcesOpen && win.width >= 760
                        railCapture: screenCapture
                        railWebcam: webcam
                        railGovernor: governor
                        railApp: AppControl
                        railPrefs: capturePrefs
                        Layout.fillHeight: true
                        Layout.minimumWidth: 0
                        Layout.preferredWidth: shown ? contentWidth : 0
                        opacity: shown ? 1 : 0
                        visible: Layout.preferredWidth > 0.5
                        Behavior on Layout.preferredWidth {
                            NumberAnimation {
                                duration: 280
                                easing.type: Easing.OutCubic
                            }
                        }
                        Behavior on opacity {
                            NumberAnimation {
                                duration: 220
                            }
                        }
                    }

                    RailHandle {
                        objectName: "leftHandle"
                        Layout.fillHeight: true
                        Layout.preferredWidth: implicitWidth
                        open: leftRail.shown
                        pointsLeft: true
                        onToggled: win.sourcesOpen = !win.sourcesOpen
                    }

                    PreviewPane {
                        id: previewPane
                        objectName: "previewPane"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 200
                        screenCapture: screenCapture
                        governor: governor
                        replayBuffer: replayBuffer
                    }

                    RailHandle {
                        objectName: "rightHandle"
                        Layout.fillHeight: true
                        Layout.preferredWidth: implicitWidth
                        open: rightRail.shown
                        pointsLeft: false
                        onToggled: win.aiOpen = !win.aiOpen
                    }

                    RightRail {
                        id: rightRail
                        objectName: "rightRail"
                        ai: ai
                        governor: governor
                        twitchPublish: twitchPublish
                        twitchAuth: twitchAuth
                        twitchChat: twitchChat
                        twitchChannel: twitchChannel
                        youtubePublish: youtubePublish
                        youtubeAuth: youtubeAuth
                        youtubeService: youtubeService
                        open: win.aiOpen
                        windowWidth: win.width
                    }
                }

                ContentArea {
                    id: content
                    Layout.fillWidth: true
                    screenCapture: screenCapture
                    encoder: encoder
                    liveEncoder: liveEncoder
                    server: server
                    replayBuffer: replayBuffer
                    obsws: obsws
                    governor: governor
                    systemAudio: systemAudio
                    micAudio: micAudio
                    gpus: gpus
                    phone: phone
                    webcam: webcam
                    appControl: AppControl
                    capturePrefs: capturePrefs
                    webcamPrefs: webcamPrefs
                    browserFailure: browserHost.failure
                    onPhonePopupRequested: phonePopup.open()
                }
            }
        }
    }

    // ---- Resize grips: above everything, the corners above the edges ------

    Grip {
        edges: Qt.LeftEdge
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Theme.rim
    }
    Grip {
        edges: Qt.RightEdge
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Theme.rim
    }
    Grip {
        edges: Qt.TopEdge
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: Theme.rim
    }
    Grip {
        edges: Qt.BottomEdge
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Theme.rim
    }
    Grip {
        edges: Qt.LeftEdge | Qt.TopEdge // qmllint disable compiler
        anchors.left: parent.left
        anchors.top: parent.top
        width: 14
        height: 14
    }
    Grip {
        edges: Qt.RightEdge | Qt.BottomEdge // qmllint disable compiler
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: 14
        height: 14
    }
    Grip {
        edges: Qt.RightEdge | Qt.TopEdge // qmllint disable compiler
        anchors.right: parent.right
        anchors.top: parent.top
        width: 14
        height: 14
    }
    Grip {
        edges: Qt.LeftEdge | Qt.BottomEdge // qmllint disable compiler
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        width: 14
        height: 14
    }
}
