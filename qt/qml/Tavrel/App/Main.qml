import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtMultimedia
import Qt.labs.settings
import Tavrel.Backend

// The main window and the owner of the whole backend: every backend object is
// an element here, linked to its peers, and rebuilt by an interface reload.
ApplicationWindow {
    id: win

    readonly property string settingsFile: AppControl.settingsFilePath
    property bool autoQuit: false

    visible: true
    width: 1040
    height: 660
    minimumWidth: 640
    minimumHeight: 400
    title: qsTr("TavrelStream")
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#07050b"

    // ---- Backend graph, in order of creation ------------------------------

    GpuDiscovery {
        id: gpus
    }

    DesktopDuplicator {
        id: screenCapture
        maxFps: 30
        active: true
        videoSink: preview.videoSink
        // The preview gets frames of about its own size, not the whole screen.
        previewSize: Qt.size(Math.ceil(preview.width * Screen.devicePixelRatio),
                             Math.ceil(preview.height * Screen.devicePixelRatio))
        highlightClicks: capturePrefs.highlightClicks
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
        onStateChanged: {
            // A timed recording that did not end with its file saved is a
            // failure, and the exit code says so.
            if (!recording && win.autoQuit)
                Qt.exit(status.startsWith("Saved ") ? 0 : 1)
        }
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

    // The feed to the YouTube broadcast that the YouTube service binds: the
    // live encoder's picture with sound of its own (microphone, desktop or
    // silence); the governor starts and stops it.
    YouTubePublish {
        id: youtubePublish
        encoder: liveEncoder
    }

    // Every stream action passes the governor: it decides, applies and audits.
    Governor {
        id: governor
        capture: screenCapture
        liveEncoder: liveEncoder
        server: server
        replayBuffer: replayBuffer
        ai: ai
        obs: obsws
        twitchAuth: twitchAuth
        twitchChannel: twitchChannel
        youtubePublish: youtubePublish
    }

    Settings {
        id: qualityPrefs
        fileName: win.settingsFile
        category: "quality"
        property string preset: ""
        // A stored preset is applied once the whole window exists.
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

    Timer {
        id: snapTimer
        property string path
        interval: 2500
        onTriggered: {
            body.grabToImage(function (result) {
                result.saveToFile(snapTimer.path)
                Qt.quit()
            })
        }
    }

    // A soak run: a telemetry row now and every 30 s, then quit after 2N ticks.
    Timer {
        id: soakTimer
        property int total: 0
        property int n: 0
        interval: 30000
        repeat: true
        onTriggered: {
            n += 1
            // Only the run's first row starts the file: the row at 30 s also
            // has minute mark 0 and must not erase it.
            governor.appendSoakRow(Math.floor(n / 2), false)
            if (n >= total)
                Qt.quit()
        }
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
        fileName: win.settingsFile.toString().replace(/^file:\/\//, "")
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

    // Remote control for obs-websocket tools (stream decks, bots); records
    // with `encoder`, and hands every stream action to the governor.
    ObsWebSocket {
        id: obsws
        port: 4455
        governor: governor
        capture: screenCapture
        recorder: encoder
        server: server
        phone: phone
    }

    NowPlaying {
        id: nowPlaying
        composite: screenCapture
    }

    // The sign-ins load their stored tokens and check them at start.
    YouTubeAuth {
        id: youtubeAuth
    }

    TwitchAuth {
        id: twitchAuth
    }

    // The channel's title, category, stream and chat settings, and the
    // operator's changes to them, each one through the governor.
    TwitchChannel {
        id: twitchChannel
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

    // ---- Start-up ----------------------------------------------------------

    function presetNames(): list<string> {
        let names = []
        for (const preset of governor.presetList())
            names.push(preset.name)
        return names
    }

    // The non-empty parts, joined by a middle dot.
    function statusLine(capture: string, viewer: string, recording: string, skipped: string, remote: string,
                        latency: string): string {
        let line = ""
        for (const part of [capture, viewer, recording, skipped, remote, latency]) {
            if (part.length > 0)
                line += (line.length > 0 ? "  ·  " : "") + part
        }
        return line
    }

    // Frames an encoder let go by because it was still busy (the machine is
    // too loaded for the frame rate): worth a word in the status line.
    function skippedText(recorderSkipped: int, liveSkipped: int): string {
        let text = ""
        if (recorderSkipped > 0)
            text = qsTr("recording skipped %1 frames").arg(recorderSkipped)
        if (liveSkipped > 0)
            text += (text.length > 0 ? ", " : "") + qsTr("live skipped %1 frames").arg(liveSkipped)
        return text
    }

    function argValue(args, name) {
        const i = args.indexOf(name)
        return (i >= 0 && i + 1 < args.length) ? args[i + 1] : undefined
    }

    Component.onCompleted: {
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

        const args = Qt.application.arguments
        if (args.indexOf("--live") >= 0)
            server.start()
        if (args.indexOf("--phonecam") >= 0)
            phone.start()
        if (args.indexOf("--obsws") >= 0)
            obsws.start()
        if (args.indexOf("--webcam") >= 0)
            webcam.active = true
        const soak = argValue(args, "--soak")
        if (soak !== undefined) {
            const minutes = /^[0-9]+/.exec(soak) // "3x" is 3, "abc" is 0
            soakTimer.total = 2 * (minutes ? parseInt(minutes[0], 10) : 0)
            soakTimer.start()
            governor.appendSoakRow(0)
        }
        const snapshot = argValue(args, "--snapshot")
        if (snapshot !== undefined) {
            snapTimer.path = snapshot
            snapTimer.start()
        }
        const recordAt = args.indexOf("--record")
        if (recordAt >= 0) {
            win.autoQuit = true
            const seconds = parseInt(args[recordAt + 1])
            const path = recordAt + 2 < args.length ? args[recordAt + 2] : ""
            encoder.startRecording(path, (isNaN(seconds) || seconds <= 0) ? 5 : seconds)
        }
    }

    onClosing: function (close) {
        if (!AppControl.isReloading())
            Qt.quit()
    }

    Shortcut {
        sequence: "Ctrl+R"
        onActivated: AppControl.reloadInterface()
    }
    Shortcut {
        sequence: "Ctrl+Shift+R"
        onActivated: AppControl.restartApp()
    }

    // ---- The window's body ------------------------------------------------

    Rectangle {
        id: body
        anchors.fill: parent
        color: "#0d0a14"
        border.color: "#2a1840"
        border.width: 1

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            // Title bar: drag to move, the Stream menu, close.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 38
                color: "#150f20"
                MouseArea {
                    anchors.fill: parent
                    onPressed: win.startSystemMove()
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 4
                    spacing: 8
                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: server.viewers > 0 ? "#ff4d6d" : "#b57cff"
                    }
                    Label {
                        text: win.title
                        color: "#e9e0ff"
                        font.bold: true
                        font.letterSpacing: 1.2
                    }
                    ToolButton {
                        id: streamMenuButton
                        text: qsTr("Stream")
                        onClicked: streamMenu.open()
                        Menu {
                            id: streamMenu
                            y: streamMenuButton.height
                            MenuItem {
                                text: qsTr("Hide window from capture")
                                checkable: true
                                checked: AppControl.hideFromCapture
                                onTriggered: AppControl.hideFromCapture = checked
                            }
                            MenuItem {
                                text: qsTr("Highlight clicks")
                                checkable: true
                                checked: capturePrefs.highlightClicks
                                onTriggered: capturePrefs.highlightClicks = checked
                            }
                            MenuItem {
                                text: qsTr("Rediscover local AI")
                                onTriggered: ai.discover()
                            }
                            MenuSeparator {}
                            MenuItem {
                                text: obsws.running ? qsTr("Stop obs-websocket (%1 connected)").arg(obsws.clients)
                                                    : qsTr("Start obs-websocket (Stream Deck, Streamer.bot)")
                                onTriggered: obsws.running ? obsws.stop() : obsws.start()
                            }
                            MenuItem {
                                // Masked: other programs can capture this window on X11.
                                enabled: false
                                text: qsTr("obs-websocket: port %1, password %2").arg(obsws.port)
                                                                                  .arg("\u2022".repeat(obsws.password.length))
                            }
                            MenuItem {
                                text: qsTr("Copy obs-websocket password")
                                onTriggered: obsws.copyPassword()
                            }
                            MenuItem {
                                text: qsTr("New obs-websocket password")
                                onTriggered: obsws.regeneratePassword()
                            }
                            MenuSeparator {}
                            MenuItem {
                                text: qsTr("Reload interface")
                                onTriggered: AppControl.reloadInterface()
                            }
                            MenuItem {
                                text: qsTr("Restart")
                                onTriggered: AppControl.restartApp()
                            }
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Label {
                        visible: AppControl.hideFromCapture && !AppControl.captureAffinityOk
                        text: qsTr("Window may appear in capture")
                        color: "#f0b429"
                    }
                    ToolButton {
                        text: "\u2715"
                        onClicked: win.close()
                    }
                }
            }

            // Preview of the composed frame.
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: "#07050b"
                VideoOutput {
                    id: preview
                    anchors.fill: parent
                    anchors.margins: 10
                    fillMode: VideoOutput.PreserveAspectFit
                }
                Label {
                    anchors.centerIn: parent
                    visible: screenCapture.framesShown === 0
                    text: screenCapture.status || qsTr("Starting capture…")
                    color: "#9a8cb8"
                }
            }

            // Toolbar: live viewer, recording and replay.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                color: "#150f20"
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 10
                    Button {
                        text: server.running ? qsTr("Stop live") : qsTr("Go live")
                        onClicked: server.running ? server.stop() : server.start()
                    }
                    Button {
                        text: encoder.recording ? qsTr("Stop recording") : qsTr("Record")
                        onClicked: encoder.recording ? encoder.stopRecording() : encoder.startRecording()
                    }
                    ComboBox {
                        id: qualityPicker
                        Layout.preferredWidth: 168
                        model: win.presetNames()
                        displayText: qsTr("Quality: ") + governor.qualityPreset
                        // Every choice applies, also the preset already shown.
                        onActivated: index => governor.applyPreset(model[index])
                        ToolTip.visible: hovered && !popup.visible
                        ToolTip.text: {
                            const current = governor.presetList().find(p => p.name === governor.qualityPreset)
                            return current ? current.hint
                                           : qsTr("Custom: tuned by hand. Pick a preset to reset fps, bitrate and resolution together")
                        }
                    }
                    Button {
                        text: qsTr("Save replay")
                        enabled: replayBuffer.packetCount > 0
                        onClicked: governor.operatorAction("SaveReplay")
                    }
                    Button {
                        text: qsTr("Copy link")
                        enabled: server.urls.length > 0
                        onClicked: {
                            linkField.text = server.urls[0]
                            linkField.selectAll()
                            linkField.copy()
                        }
                    }
                    TextField {
                        id: linkField
                        Layout.fillWidth: true
                        readOnly: true
                        text: server.urls.length > 0 ? server.urls[0] : ""
                        placeholderText: qsTr("Go live to get a viewer link")
                    }
                }
            }

            // Status line.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 26
                color: "#0d0a14"
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    color: "#9a8cb8"
                    text: win.statusLine(screenCapture.status, server.status,
                                         encoder.recording ? encoder.status : "",
                                         win.skippedText(encoder.recording ? encoder.framesSkipped : 0,
                                                         liveEncoder.recording ? liveEncoder.framesSkipped : 0),
                                         obsws.status !== "obs-websocket off" ? obsws.status : "",
                                         server.latencyMs >= 0 ? qsTr("latency %1 ms").arg(server.latencyMs) : "")
                }
            }
        }
    }
}
