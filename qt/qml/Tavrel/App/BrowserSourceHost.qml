import QtQuick
import QtWebEngine
import Tavrel.Backend

// Renders the browser source on air (the governor's `browserSource`) off
// screen at 1920x1080 over a transparent background, and hands a picture of it
// to the capture's browser layer ten times a second. Nothing of the page is
// ever seen in the main window, and nothing of the browser's own goes on
// air: a page that cannot load leaves the layer empty (no error page), and
// `failure` says so for the window until the source loads or leaves the air.
Item {
    id: browserHost

    required property Governor governor
    required property DesktopDuplicator screenCapture

    // The error text of the most recent failed page load (kept until another
    // load fails), for the popup.
    readonly property alias lastError: browserGrab.lastError
    // Why the source on air shows nothing on the stream: its address and
    // the load's error text, while its last load failed; else empty.
    readonly property alias failure: browserGrab.failure
    // The page view while a browser source is on air, else null.
    readonly property var view: browserLoader.item
    readonly property bool onAir: governor.browserSource !== ""
    // The size of the page and of every picture taken of it.
    readonly property size pagePx: Qt.size(1920, 1080)

    width: 1
    height: 1
    clip: true

    // The view lives in a window of its own: a view inside the main window
    // stops rendering while that window is minimised (the grabs are only
    // answered once it is restored), which would freeze the widget on air.
    // A 1x1 override-redirect tool window off screen is never iconified with
    // the main window, takes no input or focus and shows nothing.
    Window {
        id: hostWindow
        objectName: "browserSourceWindow"
        transientParent: null
        flags: Qt.Tool | Qt.FramelessWindowHint | Qt.BypassWindowManagerHint | Qt.WindowTransparentForInput // qmllint disable compiler
               | Qt.WindowDoesNotAcceptFocus
        x: -64
        y: -64
        width: 1
        height: 1
        color: "transparent"
        visible: browserLoader.active

        Loader {
            id: browserLoader
            active: browserHost.onAir
            sourceComponent: browserComp
            // Each view (and each removal) starts a new generation: a grab
            // that a former view still owes belongs to the past. A failure
            // belongs to the view that had it.
            onItemChanged: {
                browserGrab.failure = ""
                browserGrab.newGeneration()
            }
        }
    }

    Component {
        id: browserComp

        WebEngineView {
            id: browserView
            width: 1920
            height: 1080
            backgroundColor: "transparent"
            // Set up with the first view: a run without a browser source
            // never starts the web engine.
            profile: AppControl.browserProfile() as WebEngineProfile

            settings.playbackRequiresUserGesture: false
            settings.showScrollBars: false
            settings.localContentCanAccessFileUrls: false
            settings.localContentCanAccessRemoteUrls: false
            settings.javascriptCanOpenWindows: false
            settings.allowRunningInsecureContent: false
            settings.allowGeolocationOnInsecureOrigins: false
            settings.screenCaptureEnabled: false
            // A page that cannot load shows nothing of its own: the
            // browser's error page is opaque and would cover the stream.
            settings.errorPageEnabled: false

            // Nobody sits in front of this page: no permission is ever given,
            // and no dialog, menu or tooltip waits for an answer.
            onFeaturePermissionRequested: function (securityOrigin, feature) {
                browserView.grantFeaturePermission(securityOrigin, feature, false)
            }
            onNewWindowRequested: function (request) {
                // Left unanswered: no window opens.
            }
            onJavaScriptDialogRequested: function (request) {
                request.accepted = true
                request.dialogReject()
            }
            onFileDialogRequested: function (request) {
                request.accepted = true
                request.dialogReject()
            }
            onColorDialogRequested: function (request) {
                request.accepted = true
                request.dialogReject()
            }
            onAuthenticationDialogRequested: function (request) {
                request.accepted = true
                request.dialogReject()
            }
            onContextMenuRequested: function (request) {
                request.accepted = true
            }
            onTooltipRequested: function (request) {
                request.accepted = true
            }
        }
    }

    // A new address while on air loads in the same view.
    Binding {
        target: browserLoader.item
        property: "url"
        value: browserHost.governor.browserSource
        when: browserLoader.item !== null && browserHost.onAir
    }

    Connections {
        target: browserLoader.item
        ignoreUnknownSignals: true
        function onLoadingChanged(loadingInfo) { // qmllint disable compiler
            // Only a failed load's text is an error: a successful one
            // carries an HTML template there.
            if (loadingInfo.status === WebEngineView.LoadFailedStatus) { // qmllint disable compiler
                browserGrab.lastError = loadingInfo.errorString
                browserGrab.loadFailed(loadingInfo.url.toString(), loadingInfo.errorString)
            } else if (loadingInfo.status === WebEngineView.LoadSucceededStatus) { // qmllint disable compiler
                browserGrab.failure = ""
            }
        }
    }

    Timer {
        id: browserGrab

        property string lastError: ""
        property string failure: ""
        // A grab has been asked for and not answered yet: at most one at a
        // time, so a slow renderer is never buried under requests.
        property bool inFlight: false
        property int generation: 0

        function newGeneration() {
            generation += 1
            inFlight = false
        }

        // Whatever the view shows after a failed load (the page before it,
        // or nothing) is not the source on air: the layer is emptied and
        // stays so, a grab still owed included, until a load succeeds.
        function loadFailed(address: string, reason: string) {
            // The address went on air through the governor, which takes none
            // holding a secret; the words are redacted all the same, as every
            // status is.
            failure = AppControl.redacted(qsTr("Browser source could not load (%1: %2): nothing of it shows on the stream")
                                          .arg(address).arg(reason)) // qmllint disable compiler
            console.warn(failure)
            newGeneration()
            browserHost.screenCapture.clearBrowserLayer()
        }

        interval: 100
        repeat: true
        running: browserHost.onAir

        onTriggered: { // qmllint disable compiler
            const view = browserLoader.item
            if (!view || inFlight || failure !== "")
                return
            const askedIn = generation
            inFlight = view.grabToImage(function (result) {
                if (askedIn !== browserGrab.generation)
                    return // the view was removed or replaced meanwhile
                browserGrab.inFlight = false
                // A picture that arrives after the page left the air would
                // bring the removed widget back into the stream.
                if (browserHost.onAir && browserLoader.item === view && browserGrab.failure === "")
                    browserHost.screenCapture.setBrowserLayer(result.image)
            }, browserHost.pagePx)
        }

        // However the source left the air, its last picture must not stay
        // in the stream. The layer is emptied here, not through the
        // governor: the removal that stopped the grabs is the operator's
        // one action and has its one audit line; a second HideBrowserSource
        // would be a decision nobody made.
        onRunningChanged: {
            if (!running)
                browserHost.screenCapture.clearBrowserLayer()
        }
    }
}
