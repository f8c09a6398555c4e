import QtQuick
import Tavrel.Backend

// The phone's side of the broadcast: the state its camera page shows on its
// buttons, and what those buttons do here. Masking from the phone goes
// through the governor like the operator's own; the phone cannot unmask.
// During a timed recording ("--record N") the phone's Record button is
// refused (and the governor's audit says so): the end of that recording
// ends the program, so a tap on the phone would otherwise end the broadcast
// and quit.
QtObject {
    id: bridge

    required property PhoneCamera phone
    required property DesktopDuplicator screenCapture
    required property StreamEncoder encoder
    required property StreamServer server
    required property Governor governor
    // True while a timed recording runs: its end quits the program.
    property bool timedRecording: false

    readonly property var remoteState: ({
            "layout": !bridge.phone.overlayInStream ? "off" : bridge.screenCapture.overlayLayout === 1 ? "full" : "corner",
            "recording": bridge.encoder.recording,
            "masked": bridge.screenCapture.privacyMask,
            "viewers": bridge.server.viewers
        })

    property Binding stateBinding: Binding {
        target: bridge.phone
        property: "remoteState"
        value: bridge.remoteState
    }

    // Logged, and audited by the governor as a refused request of the
    // phone, which acts for the operator (origin 0).
    function refuseRecord() {
        const why = "a timed recording (--record) runs and ends by itself"
        console.warn("Phone: Record refused: " + why)
        bridge.governor.auditRefusal("record", 0, "phone", "phone Record button", why)
    }

    property Connections actions: Connections {
        target: bridge.phone
        function onRemoteControl(action: string, value: string) {
            if (action === "layout") {
                if (value === "off") {
                    bridge.phone.overlayInStream = false
                } else {
                    // The position first, so the picture appears where it belongs.
                    bridge.screenCapture.overlayLayout = value === "full" ? 1 : 0
                    bridge.phone.overlayInStream = true
                }
            } else if (action === "record") {
                if (bridge.timedRecording)
                    bridge.refuseRecord()
                else if (bridge.encoder.recording)
                    bridge.encoder.stopRecording()
                else
                    bridge.encoder.startRecording()
            } else if (action === "mask") {
                bridge.governor.operatorAction("MaskScreen")
            } else if (action === "keyframe") {
                bridge.governor.operatorAction("RequestKeyframe")
            }
        }
    }
}
