import QtQuick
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
    required property PhoneCamera phone
    required property WebcamSource webcam
    // The shell's controller and the settings blocks the toolbar writes.
    required property AppControl appControl
    required property var capturePrefs
    required property var webcamPrefs
    // Why the browser source on air shows nothing on the stream, for the
    // status line; empty when it shows or none is on air.
    property string browserFailure: ""

    // The monitor picked in the toolbar, for the capture's output index.
    readonly property int monitorIndex: toolbar.monitorIndex
    readonly property alias toolbar: toolbar

    signal phonePopupRequested

    spacing: 8

    Toolbar {
        id: toolbar
        objectName: "toolbar"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        screenCapture: content.screenCapture
        encoder: content.encoder
        replayBuffer: content.replayBuffer
        server: content.server
        governor: content.governor
        phone: content.phone
        webcam: content.webcam
        appControl: content.appControl
        systemAudio: content.systemAudio
        micAudio: content.micAudio
        capturePrefs: content.capturePrefs
        webcamPrefs: content.webcamPrefs
        onPhonePopupRequested: content.phonePopupRequested()
    }

    StatusLine {
        Layout.fillWidth: true
        Layout.preferredHeight: 26
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        encoder: content.encoder
        screenCapture: content.screenCapture
        gpus: content.gpus
        server: content.server
        obsws: content.obsws
        phone: content.phone
        browserFailure: content.browserFailure
    }
}
