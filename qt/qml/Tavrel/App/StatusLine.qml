import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The last row of the content column: what the recorder, or when nothing is
// recorded the monitor capture, is doing with its counts, and which hardware
// encoder family the application prefers. A right click on the family picks
// the recording encoder's family. A server whose start failed (the LAN
// viewer, obs-websocket, the phone camera, from a control or a start-up
// switch) is told first, in its own words, until its next start or stop;
// beside them, while one is on air, why the browser source shows nothing on
// the stream. Statuses can carry file and device names, so every text is
// plain.
RowLayout {
    id: line

    required property StreamEncoder encoder
    required property DesktopDuplicator screenCapture
    required property GpuDiscovery gpus
    required property StreamServer server
    required property ObsWebSocket obsws
    required property PhoneCamera phone
    // Why the browser source on air shows nothing on the stream; empty while
    // it loads and shows, or while none is on air.
    property string browserFailure: ""

    spacing: 12

    // The failed starts' statuses, each naming its port and what to do.
    readonly property string startFailures: { // qmllint disable compiler
        let said = []
        if (line.server.state === StreamServer.StartFailed)
            said.push(line.server.status)
        if (line.obsws.state === ObsWebSocket.StartFailed)
            said.push(line.obsws.status)
        if (line.phone.state === PhoneCamera.NoTls || line.phone.state === PhoneCamera.IdentityFailed
                || line.phone.state === PhoneCamera.ListenFailed)
            said.push(line.phone.status)
        return said.join("  \u00B7  ")
    }

    readonly property string workText: line.encoder.recording
                                       ? line.encoder.status + "  "
                                         + qsTr("%1 frames, %2 MB").arg(line.encoder.framesEncoded)
                                           .arg(line.encoder.megabytes.toFixed(1))
                                       : line.screenCapture.status + "  "
                                         + qsTr("shown %1 / skipped %2").arg(line.screenCapture.framesShown)
                                           .arg(line.screenCapture.framesSkipped)
    readonly property string statusText: line.startFailures.length > 0
                                         ? line.startFailures + "  \u00B7  " + line.workText : line.workText

    readonly property string encoderText: line.gpus.preferredEncoder.length > 0
                                          ? qsTr("Encoder: %1").arg(line.gpus.preferredEncoder)
                                          : qsTr("Encoder: software")

    // One line per adapter, in discovery order.
    readonly property string adaptersText: { // qmllint disable compiler
        let lines = []
        for (const a of line.gpus.adapters) {
            let text = a.vendor + " " + a.name + " " + a.vramMiB + " MiB "
            if (a.encoder.length > 0)
                text += a.encoder + (a.encoderReady ? qsTr(" ready") : qsTr(" missing"))
            lines.push(text)
        }
        return lines.join("\n")
    }

    Text {
        id: statusLabel
        objectName: "statusLabel"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        text: line.statusText
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: line.startFailures.length > 0 ? Theme.danger : Theme.dim

        HoverHandler {
            id: statusHover
        }
        // The recorder's last word (the saved file, or why it did not start)
        // stays readable while the label shows the capture, and so does a
        // capture status too long for the line (a desktop service's words),
        // and a failed start that the line cuts short.
        PlainToolTip {
            objectName: "statusTip"
            visible: statusHover.hovered && text.length > 0
            readonly property string captureWords: statusLabel.truncated && !line.encoder.recording
                                                   ? line.screenCapture.status : ""
            readonly property string failureWords: statusLabel.truncated ? line.startFailures : ""
            text: { // qmllint disable compiler
                let lines = []
                for (const words of [failureWords, line.encoder.status, captureWords]) {
                    if (words.length > 0)
                        lines.push(words)
                }
                return lines.join("\n")
            }
        }
    }

    Text {
        id: browserFailureLabel
        objectName: "browserFailureLabel"
        visible: line.browserFailure.length > 0
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        text: line.browserFailure
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.danger

        HoverHandler {
            id: failureHover
        }
        // The whole text (the page's address and the reason) where the
        // line is too short for it.
        PlainToolTip {
            objectName: "browserFailureTip"
            visible: failureHover.hovered && browserFailureLabel.truncated
            text: line.browserFailure
        }
    }

    Text {
        id: encoderLabel
        objectName: "encoderLabel"
        text: line.encoderText
        textFormat: Text.PlainText
        color: Theme.neon

        HoverHandler {
            id: encoderHover
        }
        PlainToolTip {
            objectName: "encoderTip"
            visible: encoderHover.hovered && !accelMenu.visible && text.length > 0
            text: line.adaptersText
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: accelMenu.popup()
        }
    }

    ContextMenu {
        id: accelMenu
        objectName: "accelMenu"
        title: qsTr("Hardware Acceleration & Telemetry")

        // Empties the preference: the encoder then keeps its own order of
        // families from its next start.
        PlainMenuItem {
            objectName: "softwareEntry"
            text: qsTr("Force Software Fallback")
            onTriggered: line.encoder.preferredApi = ""
        }
        MenuSeparator {}
    }

    readonly property alias menu: accelMenu

    Instantiator {
        model: line.gpus.adapters
        delegate: PlainMenuItem {
            id: adapterEntry
            required property var modelData
            // The recording encoder, handed in when the entry is added: a
            // delegate with model roles sees nothing of the file around it.
            property StreamEncoder recorder: null
            objectName: "adapterEntry"
            text: modelData.name + " (" + modelData.vramMiB + " MB) \u2014 " // qmllint disable compiler
                  + (modelData.encoder.length > 0 ? modelData.encoder : qsTr("No HW Encode"))
            checkable: true
            checkedState: adapterEntry.recorder !== null && adapterEntry.recorder.preferredApi === modelData.encoder // qmllint disable compiler
            enabled: modelData.encoderReady // qmllint disable compiler
            onTriggered: adapterEntry.recorder.preferredApi = modelData.encoder // qmllint disable compiler
        }
        onObjectAdded: (index, object) => {
            object.recorder = line.encoder
            accelMenu.insertItem(2 + index, object)
        }
        // Taken, not removed: the instantiator destroys its own objects.
        onObjectRemoved: (index, object) => {
            for (let i = 0; i < accelMenu.count; ++i) {
                if (accelMenu.itemAt(i) === object) {
                    accelMenu.takeItem(i)
                    return
                }
            }
        }
    }
}
