import QtQuick
import QtTest
import Tavrel.App
import Tavrel.Backend

// What the phone's camera page asks for, on real backend objects: its
// layout buttons, recording, masking through the governor (audited, never
// lifted from the phone), key frames; and the state the page shows, after
// every input and after a camera hotkey.
Item {
    id: root
    width: 300
    height: 200

    DesktopDuplicator {
        id: capture
    }
    StreamEncoder {
        id: encoder
        source: capture
    }
    StreamEncoder {
        id: liveEncoder
        source: capture
        hevc: false
    }
    StreamServer {
        id: server
        encoder: liveEncoder
    }
    PhoneCamera {
        id: phone
        composite: capture
        overlayInStream: true
    }
    Governor {
        id: governor
        capture: capture
        liveEncoder: liveEncoder
        server: server
    }
    PhoneRemoteBridge {
        id: bridge
        phone: phone
        screenCapture: capture
        encoder: encoder
        server: server
        governor: governor
    }
    CameraHotkeys {
        screenCapture: capture
    }

    TestCase {
        name: "PhoneRemoteBridge"
        when: windowShown

        function init() {
            bridge.timedRecording = false
            if (capture.privacyMask)
                governor.operatorAction("UnmaskScreen")
            if (encoder.recording)
                encoder.stopRecording()
            tryCompare(encoder, "recording", false, 10000)
        }

        function expectState(layout, recording, masked) {
            const state = phone.remoteState
            compare(state.layout, layout)
            compare(state.recording, recording)
            compare(state.masked, masked)
            compare(state.viewers, 0)
        }

        function test_layout_data() {
            return [
                { tag: "off keeps the position", from: 2, value: "off", layout: 2, inStream: false, state: "off" },
                { tag: "full", from: 2, value: "full", layout: 1, inStream: true, state: "full" },
                { tag: "corner from Top left", from: 2, value: "corner", layout: 0, inStream: true, state: "corner" },
                { tag: "corner turns the picture back on", from: 5, value: "corner", layout: 0, inStream: true,
                  state: "corner", offFirst: true },
                { tag: "any other word is a corner", from: 1, value: "middle", layout: 0, inStream: true,
                  state: "corner" }
            ]
        }

        function test_layout(row) {
            capture.overlayLayout = row.from
            phone.overlayInStream = !row.offFirst
            expectState(row.offFirst ? "off" : row.from === 1 ? "full" : "corner", false, false)
            phone.remoteControl("layout", row.value)
            compare(capture.overlayLayout, row.layout)
            compare(phone.overlayInStream, row.inStream)
            expectState(row.state, false, false)
        }

        function test_maskTwice() {
            const lines = governor.audit.length
            phone.remoteControl("mask", "")
            compare(capture.privacyMask, true)
            compare(phone.remoteState.masked, true)
            phone.remoteControl("mask", "")
            compare(governor.audit.length, lines + 2)
            for (let i = 0; i < 2; ++i) {
                verify(governor.audit[i].text.indexOf("MaskScreen") >= 0, governor.audit[i].text)
                compare(governor.audit[i].origin, "operator")
            }
            compare(capture.privacyMask, true)
            compare(phone.remoteState.masked, true)
        }

        function test_recordToggles() {
            phone.remoteControl("record", "")
            tryCompare(encoder, "recording", true, 5000)
            compare(phone.remoteState.recording, true)
            phone.remoteControl("record", "")
            tryCompare(encoder, "recording", false, 10000)
            compare(phone.remoteState.recording, false)
        }

        // During "--record N" the end of the recording quits the program:
        // the phone's Record button must not end it.
        function test_recordRefusedDuringATimedRecording() {
            encoder.startRecording()
            tryCompare(encoder, "recording", true, 5000)
            bridge.timedRecording = true
            const lines = governor.audit.length
            ignoreWarning(/Phone: Record refused/)
            phone.remoteControl("record", "toggle")
            wait(300)
            compare(encoder.recording, true)
            compare(phone.remoteState.recording, true)
            // The governor's audit says who asked and why it was refused.
            compare(governor.audit.length, lines + 1)
            compare(governor.audit[0].verdict, "deny")
            compare(governor.audit[0].origin, "phone")
            verify(governor.audit[0].text.indexOf("phone Record button") >= 0, governor.audit[0].text)
            verify(governor.audit[0].text.indexOf("a timed recording (--record) runs and ends by itself") >= 0,
                   governor.audit[0].text)
        }

        function test_keyframeIsAudited() {
            const lines = governor.audit.length
            phone.remoteControl("keyframe", "")
            compare(governor.audit.length, lines + 1)
            verify(governor.audit[0].text.indexOf("RequestKeyframe") >= 0, governor.audit[0].text)
        }

        function test_hotkeyTurnsCornerIntoFull() {
            capture.overlayLayout = 2
            phone.overlayInStream = true
            compare(phone.remoteState.layout, "corner")
            keyClick(Qt.Key_2, Qt.ControlModifier | Qt.AltModifier)
            compare(capture.overlayLayout, 1)
            compare(phone.remoteState.layout, "full")
        }

        function test_hotkeys_data() {
            const rows = []
            for (let digit = 1; digit <= 8; ++digit)
                rows.push({ tag: "Ctrl+Alt+" + digit, key: Qt.Key_0 + digit, layout: digit - 1 })
            return rows
        }

        function test_hotkeys(row) {
            capture.overlayLayout = row.layout === 0 ? 7 : 0
            keyClick(row.key, Qt.ControlModifier | Qt.AltModifier)
            compare(capture.overlayLayout, row.layout)
        }
    }
}
