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
    required property AudioCapture systemAudio
    required property AudioCapture micAudio
    required property GpuDiscovery gpus

    spacing: 8

    function presetNames(): list<string> {
        let names = []
        for (const preset of content.governor.presetList())
            names.push(preset.name)
        return names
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
            // What the PC plays and the microphone, stacked.
            Column {
                Layout.preferredWidth: 230
                spacing: 2
                LevelMeter {
                    objectName: "desktopMeter"
                    width: parent.width
                    height: 18
                    src: content.systemAudio
                    label: qsTr("Desktop")
                }
                LevelMeter {
                    objectName: "micMeter"
                    width: parent.width
                    height: 18
                    src: content.micAudio
                    label: qsTr("Mic")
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

    StatusLine {
        Layout.fillWidth: true
        Layout.preferredHeight: 26
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        encoder: content.encoder
        screenCapture: content.screenCapture
        gpus: content.gpus
    }
}
