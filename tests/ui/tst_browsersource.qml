import QtQuick
import QtQuick.Controls.Basic
import QtMultimedia
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The browser source end to end: the real governor decides, the host renders
// the page off screen, and the monitor capture of the test display composes
// it into the frames that a video output shows. Pages come from a web server
// on a free loopback port.
Item {
    id: root
    width: 400
    height: 300

    PageServer {
        id: pages
    }

    DesktopDuplicator {
        id: duplicator
        maxFps: 30
        active: true
        videoSink: frameView.videoSink
    }

    Governor {
        id: gov
        capture: duplicator
    }

    BrowserSourceHost {
        id: host
        governor: gov
        screenCapture: duplicator
    }

    // The composed frames, in a window of their own away from the page's
    // squares (the capture films it too).
    Window {
        id: frameWindow
        x: 60
        y: 620
        width: 480
        height: 270
        visible: true
        color: "black"
        FramePicture {
            id: frameView
            anchors.fill: parent
            fillMode: FramePicture.Stretch
        }
    }

    Component {
        id: popupComp
        BrowserSourcePopup {
            governor: gov
            lastError: host.lastError
        }
    }

    // A transparent page with one square of a colour at a place, in
    // fractions of the page; `animate` keeps changing a second square.
    function squarePage(colour, left, top, animate) {
        return "<!doctype html><html><head><style>html,body{margin:0;background:transparent;overflow:hidden}"
                + "#sq{position:absolute;left:" + left * 100 + "%;top:" + top * 100 + "%;width:15%;height:20%;background:"
                + colour + "}</style></head><body><div id=sq></div>"
                + (animate ? "<div id=tick style='position:absolute;left:0;top:0;width:5%;height:5%'></div>"
                             + "<script>let n=0;setInterval(()=>{n=(n+1)%255;"
                             + "document.getElementById('tick').style.background='rgb('+n+',80,80)'},16)</script>"
                           : "")
                + "</body></html>"
    }

    TestCase {
        id: testCase
        name: "BrowserSource"
        when: windowShown

        // Centres of the squares, in fractions of the frame.
        readonly property point magentaAt: Qt.point(0.60 + 0.075, 0.15 + 0.10)
        readonly property point cyanAt: Qt.point(0.20 + 0.075, 0.10 + 0.10)
        // Far from both squares and from the windows on screen.
        readonly property point clearAt: Qt.point(0.90, 0.80)

        function initTestCase() {
            verify(pages.start())
            pages.serve("/magenta.html", squarePage("#ff00ff", 0.60, 0.15, false))
            pages.serve("/cyan.html", squarePage("#00ffff", 0.20, 0.10, false))
            pages.serve("/animated.html", squarePage("#ff00ff", 0.60, 0.15, true))
            tryVerify(() => duplicator.state === DesktopDuplicator.Capturing && frameAt(clearAt) !== undefined, 10000,
                      "the capture runs")
        }

        function cleanup() {
            if (gov.browserSource !== "")
                gov.operatorAction("HideBrowserSource")
            tryCompare(host, "view", null)
        }

        // The colour of the composed frame at a place, or undefined before
        // the first frame.
        function frameAt(at) {
            const image = grabImage(frameView)
            if (image.width < 10)
                return undefined
            return image.pixel(Math.floor(at.x * image.width), Math.floor(at.y * image.height))
        }

        function near(colour, r, g, b) {
            return colour !== undefined && Math.abs(colour.r - r) < 0.2 && Math.abs(colour.g - g) < 0.2
                    && Math.abs(colour.b - b) < 0.2
        }
        function isMagenta(colour) {
            return near(colour, 1, 0, 1)
        }
        function isCyan(colour) {
            return near(colour, 0, 1, 1)
        }

        function show(address) {
            gov.operatorAction("ShowBrowserSource", 0, address)
        }

        // No magenta in any frame for this long.
        function verifyStaysClear(ms) {
            const until = Date.now() + ms
            while (Date.now() < until) {
                verify(!isMagenta(frameAt(magentaAt)), "a removed page came back into the frame")
                wait(50)
            }
        }

        function test_squareShowsOverTransparentPage() {
            const before = frameAt(clearAt)
            show(pages.url("/magenta.html"))
            compare(gov.browserSource, pages.url("/magenta.html"))
            tryVerify(() => isMagenta(frameAt(magentaAt)), 15000, "the square reaches the composed frame")
            // Around the square the page is transparent: the screen shows through.
            const around = frameAt(clearAt)
            verify(!isMagenta(around))
            verify(near(around, before.r, before.g, before.b), "the page covers the screen: " + around)
        }

        function test_newAddressNavigatesSameView() {
            show(pages.url("/magenta.html"))
            tryVerify(() => isMagenta(frameAt(magentaAt)), 15000)
            const firstView = host.view
            show(pages.url("/cyan.html"))
            tryVerify(() => isCyan(frameAt(cyanAt)) && !isMagenta(frameAt(magentaAt)), 15000)
            verify(host.view === firstView, "a second view was made for the new address")
        }

        // One removal, one decision: the stop of the grabs empties the layer
        // itself and writes no second line (nor does it later).
        function test_removalClearsNextFrames() {
            show(pages.url("/magenta.html"))
            tryVerify(() => isMagenta(frameAt(magentaAt)), 15000)
            gov.operatorAction("HideBrowserSource")
            compare(host.view, null)
            tryVerify(() => !isMagenta(frameAt(magentaAt)), 2000, "the removed page left the frame")
            verifyStaysClear(1500)
            // Newest first: the removal, then the page it removed.
            const latest = gov.audit[0]
            compare(latest.verdict, "allow")
            verify(latest.text.startsWith("allow HideBrowserSource"), latest.text)
            verify(gov.audit[1].text.startsWith("allow ShowBrowserSource"), gov.audit[1].text)
        }

        // Quick toggling while grabs are in flight: a result that arrives
        // after its page was removed or replaced must not reach the layer.
        function test_quickCyclesLeaveNothing() {
            show(pages.url("/animated.html"))
            tryVerify(() => isMagenta(frameAt(magentaAt)), 15000)
            // The pauses are the test's pace, spread over the grab's period so
            // that removals land at every point of a grab in flight.
            for (let i = 0; i < 50; ++i) {
                show(pages.url("/animated.html"))
                wait(105 + (i * 37) % 126)
                gov.operatorAction("HideBrowserSource")
                // Every other cycle a new page replaces the removed one in
                // the same turn, while the old view's grab may be pending.
                if (i % 2 === 0) {
                    show(pages.url("/cyan.html"))
                    wait(30)
                    gov.operatorAction("HideBrowserSource")
                }
                wait(i % 3 === 0 ? 0 : 20)
            }
            compare(gov.browserSource, "")
            verifyStaysClear(2000)
        }

        function test_pageGetsNoPermissionWindowOrDialog() {
            pages.serve("/asks.html", "<!doctype html><html><body><script>"
                        + "const seen = new Set();"
                        + "function note(t) { seen.add(t); document.title = Array.from(seen).sort().join(','); }"
                        + "Notification.requestPermission().then(p => note('notify:' + p));"
                        + "navigator.geolocation.getCurrentPosition(() => note('geo:granted'), () => note('geo:denied'));"
                        + "note('open:' + (window.open('about:blank') ? 'window' : 'none'));"
                        + "alert('hello'); note('after-alert');"
                        + "</script></body></html>")
            show(pages.url("/asks.html"))
            tryVerify(() => host.view !== null, 5000)
            tryCompare(host.view, "title", "after-alert,geo:denied,notify:denied,open:none", 15000)
        }

        // A page that cannot load puts nothing of the browser's own on air:
        // no error page over the picture, and no picture of the page before
        // it; the window is told which address failed and why, until a
        // page loads or the source leaves the air.
        function test_failedLoadShowsNothing_data() {
            return [
                { tag: "first page", before: "" },
                { tag: "after a page that showed", before: "/magenta.html" }
            ]
        }

        function test_failedLoadShowsNothing(row) {
            const screen = frameAt(clearAt)
            if (row.before !== "") {
                show(pages.url(row.before))
                tryVerify(() => isMagenta(frameAt(magentaAt)), 15000)
            }
            compare(host.failure, "")
            const refused = pages.refusedUrl()
            show(refused)
            tryVerify(() => host.failure !== "", 15000, "a refused connection is a failed load")
            verify(host.failure.startsWith("Browser source could not load (" + refused + ": "), host.failure)
            verify(host.failure.indexOf(host.lastError) > 0, host.failure)
            verify(host.failure.endsWith("): nothing of it shows on the stream"), host.failure)
            compare(gov.browserSource, refused)
            // The frames show the screen where the page was, and stay so
            // while grabs of the view would have gone on.
            tryVerify(() => !isMagenta(frameAt(magentaAt)), 2000, "the page before stayed on air")
            const until = Date.now() + 1500
            while (Date.now() < until) {
                const now = frameAt(clearAt)
                verify(near(now, screen.r, screen.g, screen.b), "something covers the screen: " + now)
                verify(!isMagenta(frameAt(magentaAt)), "the page before came back")
                wait(100)
            }

            show(pages.url("/cyan.html"))
            tryVerify(() => isCyan(frameAt(cyanAt)), 15000, "a page that loads shows again")
            compare(host.failure, "")
            show(refused)
            tryVerify(() => host.failure !== "", 15000)
            gov.operatorAction("HideBrowserSource")
            compare(host.failure, "")
        }

        function test_failedLoadShowsInPopup() {
            const refused = pages.refusedUrl()
            show(refused)
            compare(gov.browserSource, refused)
            tryVerify(() => host.lastError !== "", 15000, "a refused connection is a failed load")
            const error = host.lastError
            // A later good page keeps the earlier error for the popup.
            show(pages.url("/cyan.html"))
            tryVerify(() => isCyan(frameAt(cyanAt)), 15000)
            compare(host.lastError, error)

            const popup = createTemporaryObject(popupComp, root)
            popup.open()
            tryCompare(popup, "opened", true)
            const line = findChild(popup.contentItem, "browserError")
            verify(line.visible)
            compare(line.text, error)
            compare(line.textFormat, Text.PlainText)
        }

        function test_popupSubmits_data() {
            return [
                { tag: "page on loopback", address: "local", verdict: "allow" },
                { tag: "empty field", address: "", verdict: "deny" },
                { tag: "plain http elsewhere", address: "http://example.com/w", verdict: "deny" },
                { tag: "words, not an address", address: "hello world", verdict: "deny" },
                { tag: "words, sent with Enter", address: "hello world", verdict: "deny", enter: true }
            ]
        }

        // A taken address closes the popup; a refused one keeps it open with
        // the text as typed and the governor's reason under it.
        function test_popupSubmits(row) {
            const address = row.address === "local" ? pages.url("/cyan.html") : row.address
            const popup = createTemporaryObject(popupComp, root)
            popup.open()
            tryCompare(popup, "opened", true)
            verify(!findChild(popup.contentItem, "browserError").visible || host.lastError !== "")
            const refusal = findChild(popup.contentItem, "browserRefusal")
            verify(!refusal.visible)
            popup.urlField.text = address
            if (row.enter) {
                popup.urlField.forceActiveFocus()
                keyClick(Qt.Key_Return)
            } else {
                mouseClick(findChild(popup.contentItem, "browserAdd"))
            }
            const latest = gov.audit[0]
            compare(latest.verdict, row.verdict, latest.text)
            verify(latest.text.indexOf("ShowBrowserSource") >= 0, latest.text)
            compare(gov.browserSource, row.verdict === "allow" ? address : "")
            if (row.verdict === "allow") {
                tryCompare(popup, "opened", false)
                verify(!refusal.visible)
                return
            }
            wait(100) // a popup told to close would be closing by now
            verify(popup.opened && popup.visible)
            compare(popup.urlField.text, address)
            verify(refusal.visible)
            compare(refusal.text, "Not added: browser sources must be https:// or local")
            compare(refusal.textFormat, Text.PlainText)
            // The reason is inside the popup, above its buttons, whole.
            const add = findChild(popup.contentItem, "browserAdd")
            const reasonBottom = refusal.mapToItem(popup.contentItem, 0, refusal.height).y
            verify(reasonBottom <= add.mapToItem(popup.contentItem, 0, 0).y, "the reason runs under the buttons")
            verify(refusal.lineCount >= 1 && !refusal.truncated)
            verify(popup.height >= popup.implicitHeight)
        }

        // The reason goes with the text it was given for, and with a new
        // opening of the popup; the text stays until the operator changes it.
        function test_refusalLastsUntilTheTextChanges() {
            const popup = createTemporaryObject(popupComp, root)
            popup.open()
            tryCompare(popup, "opened", true)
            const refusal = findChild(popup.contentItem, "browserRefusal")
            popup.urlField.text = "hello world"
            mouseClick(findChild(popup.contentItem, "browserAdd"))
            verify(refusal.visible)
            popup.urlField.forceActiveFocus()
            keyClick(Qt.Key_End)
            keyClick("s")
            compare(popup.urlField.text, "hello worlds")
            verify(!refusal.visible, "the reason outlived the text it was given for")

            mouseClick(findChild(popup.contentItem, "browserAdd"))
            verify(refusal.visible)
            mouseClick(findChild(popup.contentItem, "browserCancel"))
            tryCompare(popup, "opened", false)
            popup.open()
            tryCompare(popup, "opened", true)
            compare(popup.urlField.text, "hello worlds")
            verify(!refusal.visible)

            // Mended, it goes on air and the popup closes.
            popup.urlField.text = pages.url("/cyan.html")
            mouseClick(findChild(popup.contentItem, "browserAdd"))
            tryCompare(popup, "opened", false)
            compare(gov.browserSource, pages.url("/cyan.html"))
        }

        function test_cancelSubmitsNothing() {
            const popup = createTemporaryObject(popupComp, root)
            popup.open()
            tryCompare(popup, "opened", true)
            popup.urlField.text = pages.url("/cyan.html")
            const auditBefore = gov.audit.length > 0 ? gov.audit[0].time + gov.audit[0].text : ""
            mouseClick(findChild(popup.contentItem, "browserCancel"))
            tryCompare(popup, "opened", false)
            compare(gov.browserSource, "")
            compare(gov.audit.length > 0 ? gov.audit[0].time + gov.audit[0].text : "", auditBefore)
        }
    }
}
