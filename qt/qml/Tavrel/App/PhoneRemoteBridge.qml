import QtQuick
import Tavrel.Backend

// The phone's side of the broadcast: the state its camera page shows on its
// buttons, and what those buttons do here. Masking from the phone goes
// through the governor like the operator's own; the phone cannot unmask.
QtObject {
    id: bridge

    required property PhoneCamera phone
    required property DesktopDuplicator screenCapture
    required property StreamEncoder encoder
    required property StreamServer server
    required property Governor governor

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
                if (bridge.encoder.recording)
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
