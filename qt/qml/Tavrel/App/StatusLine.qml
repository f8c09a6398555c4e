import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// The last row of the content column: what the recorder, or when nothing is
// recorded the monitor capture, is doing with its counts, and which hardware
// encoder family the application prefers. A right click on the family picks
// the recording encoder's family. Beside them, while one is on air, why the
// browser source shows nothing on the stream. Statuses can carry file and
// device names, so every text is plain.
RowLayout {
    id: line

    required property StreamEncoder encoder
    required property DesktopDuplicator screenCapture
    required property GpuDiscovery gpus
    // Why the browser source on air shows nothing on the stream; empty while
    // it loads and shows, or while none is on air.
    property string browserFailure: ""

    spacing: 12

    readonly property string statusText: line.encoder.recording
                                         ? line.encoder.status + "  "
                                           + qsTr("%1 frames, %2 MB").arg(line.encoder.framesEncoded)
                                             .arg(line.encoder.megabytes.toFixed(1))
                                         : line.screenCapture.status + "  "
                                           + qsTr("shown %1 / skipped %2").arg(line.screenCapture.framesShown)
                                             .arg(line.screenCapture.framesSkipped)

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
        color: Theme.dim

        HoverHandler {
            id: statusHover
        }
        // The recorder's last word (the saved file, or why it did not start)
        // stays readable while the label shows the capture, and so does a
        // capture status too long for the line (a desktop service's words).
        PlainToolTip {
            objectName: "statusTip"
            visible: statusHover.hovered && text.length > 0
            readonly property string captureWords: statusLabel.truncated && !line.encoder.recording
                                                   ? line.screenCapture.status : ""
            text: line.encoder.status
                  + (line.encoder.status.length > 0 && captureWords.length > 0 ? "\n" : "") + captureWords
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
