import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// Under the row of rails and preview: the toolbar and the status line. It
// owns no backend object: the main window creates them and hands them in, so
// a test can give it objects of its own.
ColumnLayout {
    id: content

    required property DesktopDuplicator screenCapture
    required property StreamEncoder encoder
    required property StreamEncoder liveEncoder
    required property StreamServer server
    required property ReplayBuffer replayBuffer
    required property ObsWebSocket obsws
    required property Governor governor

    spacing: 8

    function presetNames(): list<string> {
        let names = []
        for (const preset of content.governor.presetList())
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
        const recorder = recorderSkipped > 0 ? qsTr("recording skipped %1 frames").arg(recorderSkipped) : ""
        const live = liveSkipped > 0 ? qsTr("live skipped %1 frames").arg(liveSkipped) : ""
        return recorder + (recorder.length > 0 && live.length > 0 ? ", " : "") + live
    }

    // Toolbar: live viewer, recording, quality and replay.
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
                text: content.server.running ? qsTr("Stop live") : qsTr("Go live")
                onClicked: content.server.running ? content.server.stop() : content.server.start()
            }
            Button {
                text: content.encoder.recording ? qsTr("Stop recording") : qsTr("Record")
                onClicked: content.encoder.recording ? content.encoder.stopRecording() : content.encoder.startRecording()
            }
            ComboBox {
                id: qualityPicker
                Layout.preferredWidth: 168
                model: content.presetNames()
                displayText: qsTr("Quality: ") + content.governor.qualityPreset
                // Every choice applies, also the preset already shown.
                onActivated: index => content.governor.applyPreset(model[index])
                ToolTip.visible: hovered && !popup.visible
                ToolTip.text: {
                    const current = content.governor.presetList().find(p => p.name === content.governor.qualityPreset)
                    return current ? current.hint
                                   : qsTr("Custom: tuned by hand. Pick a preset to reset fps, bitrate and resolution together")
                }
            }
            Button {
                text: qsTr("Save replay")
                enabled: content.replayBuffer.packetCount > 0
                onClicked: content.governor.operatorAction("SaveReplay")
            }
            Button {
                text: qsTr("Copy link")
                enabled: content.server.urls.length > 0
                onClicked: {
                    linkField.text = content.server.urls[0]
                    linkField.selectAll()
                    linkField.copy()
                }
            }
            TextField {
                id: linkField
                Layout.fillWidth: true
                readOnly: true
                text: content.server.urls.length > 0 ? content.server.urls[0] : ""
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
            textFormat: Text.PlainText
            text: content.statusLine(content.screenCapture.status, content.server.status,
                                     content.encoder.recording ? content.encoder.status : "",
                                     content.skippedText(content.encoder.recording ? content.encoder.framesSkipped : 0,
                                                         content.liveEncoder.recording ? content.liveEncoder.framesSkipped : 0),
                                     content.obsws.status !== "obs-websocket off" ? content.obsws.status : "",
                                     content.server.latencyMs >= 0 ? qsTr("latency %1 ms").arg(content.server.latencyMs) : "")
        }
    }
}
