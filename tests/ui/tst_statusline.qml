import QtQuick
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The status line over fixture machines: the encoder label and its adapter
// tooltip, the acceleration menu's checked and enabled entries before and
// after a choice, and a narrow row that cuts the status but not the family.
Item {
    id: root
    width: 900
    height: 200

    GpuFixture {
        id: fixture
    }

    DesktopDuplicator {
        id: capture
    }

    // The servers whose failed starts the line tells, on free ports; the
    // port holder plays another program on the port they are told to use.
    StreamEncoder {
        id: liveEncoder
        hevc: false
        source: capture
    }
    StreamServer {
        id: server
        httpPort: 0
        wsPort: 0
        encoder: liveEncoder
    }
    ObsWebSocket {
        id: obsws
        port: 0
    }
    PhoneCamera {
        id: phone
        httpsPort: 0
    }
    PortHolder {
        id: portHolder
    }

    Component {
        id: gpusComp
        GpuDiscovery {}
    }
    Component {
        id: encoderComp
        StreamEncoder {}
    }
    Component {
        id: lineComp
        StatusLine {}
    }

    // A NVIDIA card with its runtime, an Intel one without, a software adapter.
    readonly property var mixed: ["10de:2484:8192", "8086:9a49:0", "1414:008c:0"]

    TestCase {
        name: "StatusLine"
        when: windowShown

        property var gpus: null
        property var encoder: null
        property var line: null

        function build(cards, runtimes, width) {
            verify(fixture.install(cards, runtimes))
            gpus = gpusComp.createObject(root)
            encoder = encoderComp.createObject(root)
            // As the main window binds it.
            encoder.preferredApi = Qt.binding(() => gpus.preferredEncoder)
            line = lineComp.createObject(root, {encoder: encoder, screenCapture: capture, gpus: gpus,
                                                server: server, obsws: obsws, phone: phone, width: width})
            verify(line !== null)
        }

        function cleanup() {
            server.stop()
            obsws.stop()
            phone.stop()
            server.httpPort = 0
            obsws.port = 0
            phone.httpsPort = 0
            if (encoder)
                encoder.preferredApi = ""
            for (const object of [line, encoder, gpus]) {
                if (object)
                    object.destroy()
            }
            line = encoder = gpus = null
            fixture.reset()
        }

        function adapterEntries() {
            let found = []
            for (let i = 0; i < line.menu.count; ++i) {
                const item = line.menu.itemAt(i)
                if (item && item.objectName === "adapterEntry")
                    found.push(item)
            }
            return found
        }

        function openMenu() {
            const label = findChild(line, "encoderLabel")
            mouseClick(label, label.width / 2, label.height / 2, Qt.RightButton)
            tryCompare(line.menu, "opened", true)
        }

        function chooseEntry(entry) {
            mouseClick(entry)
            tryCompare(line.menu, "visible", false)
        }

        function checkEntries(expected) {
            const entries = adapterEntries()
            compare(entries.length, expected.length)
            for (let i = 0; i < expected.length; ++i) {
                compare(entries[i].text, expected[i].text)
                compare(entries[i].enabled, expected[i].enabled, expected[i].text)
                compare(entries[i].checked, expected[i].checked, expected[i].text)
            }
        }

        function test_mixedMachine() {
            build(mixed, ["libnvidia-encode.so.1"], 900)
            compare(findChild(line, "encoderLabel").text, "Encoder: NVENC")
            compare(line.adaptersText.split("\n"), ["NVIDIA NVIDIA 10de:2484 8192 MiB NVENC ready",
                                                    "Intel Intel 8086:9a49 0 MiB QSV missing",
                                                    "Microsoft Microsoft 1414:008c 0 MiB "])
            compare(findChild(line, "statusLabel").text,
                    capture.status + "  shown " + capture.framesShown + " / skipped " + capture.framesSkipped)

            const nvidia = {text: "NVIDIA 10de:2484 (8192 MB) \u2014 NVENC", enabled: true}
            const intel = {text: "Intel 8086:9a49 (0 MB) \u2014 QSV", enabled: false}
            const software = {text: "Microsoft 1414:008c (0 MB) \u2014 No HW Encode", enabled: false}
            openMenu()
            checkEntries([Object.assign({checked: true}, nvidia), Object.assign({checked: false}, intel),
                          Object.assign({checked: false}, software)])

            // The adapters without a family share the empty preference.
            chooseEntry(findChild(line.menu.contentItem, "softwareEntry") || line.menu.itemAt(0))
            compare(encoder.preferredApi, "")
            compare(findChild(line, "encoderLabel").text, "Encoder: NVENC")
            openMenu()
            checkEntries([Object.assign({checked: false}, nvidia), Object.assign({checked: false}, intel),
                          Object.assign({checked: true}, software)])

            // Choosing an adapter sticks, also when discovery runs again.
            chooseEntry(adapterEntries()[0])
            compare(encoder.preferredApi, "NVENC")
            gpus.refresh()
            openMenu()
            checkEntries([Object.assign({checked: true}, nvidia), Object.assign({checked: false}, intel),
                          Object.assign({checked: false}, software)])
            chooseEntry(adapterEntries()[0])
            compare(encoder.preferredApi, "NVENC")
            verify(adapterEntries()[0].checked)
        }

        function test_machineWithoutAdapters() {
            build([], [], 900)
            compare(findChild(line, "encoderLabel").text, "Encoder: software")
            compare(line.adaptersText, "")
            openMenu()
            compare(line.menu.count, 2)
            line.menu.close()
        }

        // A machine that prefers no family: its family-less adapter is the
        // checked one from the start.
        function test_noPreferredFamily() {
            build(["1414:008c:0", "8086:9a49:0"], [], 900)
            compare(findChild(line, "encoderLabel").text, "Encoder: software")
            openMenu()
            checkEntries([{text: "Microsoft 1414:008c (0 MB) \u2014 No HW Encode", enabled: false, checked: true},
                          {text: "Intel 8086:9a49 (0 MB) \u2014 QSV", enabled: false, checked: false}])
            line.menu.close()
        }

        // A start that fails, from whichever control or switch, is told
        // first on the line (in the danger colour, whole in the tooltip
        // when the line cuts it) with its port and what to do, the capture's
        // words after it, until the next start succeeds.
        function test_failedStartIsTold_data() {
            return [
                {tag: "viewer", server: server, portField: "httpPort",
                 lead: "Could not go live: port %1 is in use by another program. "},
                {tag: "obs-websocket", server: obsws, portField: "port",
                 lead: "Could not start obs-websocket: port %1 is in use by another program (is OBS running?). "},
                {tag: "phone camera", server: phone, portField: "httpsPort",
                 lead: "Could not start the phone camera: port %1 is in use by another program. "},
            ]
        }
        function test_failedStartIsTold(data) {
            // Narrow enough that the line cuts the failure short.
            build(mixed, ["libnvidia-encode.so.1"], 500)
            const status = findChild(line, "statusLabel")
            const work = capture.status + "  shown " + capture.framesShown + " / skipped " + capture.framesSkipped
            compare(status.text, work)
            verify(Qt.colorEqual(status.color, Theme.dim))

            verify(portHolder.hold())
            data.server[data.portField] = portHolder.port
            verify(!data.server.start())
            const told = data.lead.arg(portHolder.port) + "Close it, or free the port, then try again."
            compare(status.text, told + "  \u00B7  " + work)
            verify(Qt.colorEqual(status.color, Theme.danger))
            tryVerify(() => status.truncated)
            mouseMove(status, 20, status.height / 2)
            const tip = findChild(line, "statusTip")
            tryVerify(() => tip.visible, 5000)
            verify(tip.text.startsWith(told), tip.text)

            portHolder.release()
            verify(data.server.start(), data.server.status)
            compare(status.text, work)
            verify(Qt.colorEqual(status.color, Theme.dim))
            mouseMove(root, root.width - 5, root.height - 5)
        }

        // A browser source that shows nothing says so beside the status,
        // as plain text, whole in its tooltip where the row cuts it, and
        // is gone with the failure.
        function test_browserFailureBesideTheStatus() {
            build(mixed, ["libnvidia-encode.so.1"], 420)
            const failureLabel = findChild(line, "browserFailureLabel")
            const status = findChild(line, "statusLabel")
            const label = findChild(line, "encoderLabel")
            verify(!failureLabel.visible)
            const failure = "Browser source could not load (https://widgets.example.invalid/<b>alert</b>: "
                          + "net::ERR_NAME_NOT_RESOLVED): nothing of it shows on the stream"
            line.browserFailure = failure
            verify(failureLabel.visible)
            compare(failureLabel.text, failure)
            compare(failureLabel.textFormat, Text.PlainText)
            compare(failureLabel.color, Theme.danger)
            tryVerify(() => failureLabel.truncated)
            verify(status.visible)
            verify(!label.truncated && failureLabel.x + failureLabel.width <= label.x)
            const tip = findChild(line, "browserFailureTip")
            mouseMove(failureLabel, failureLabel.width / 2, failureLabel.height / 2)
            tryVerify(() => tip.visible, 5000)
            compare(tip.text, failure)
            line.browserFailure = ""
            verify(!failureLabel.visible)
            mouseMove(root, root.width - 5, root.height - 5)
        }

        function test_narrowRowCutsTheStatusOnly() {
            build(mixed, ["libnvidia-encode.so.1"], 160)
            const label = findChild(line, "encoderLabel")
            const status = findChild(line, "statusLabel")
            tryVerify(() => status.truncated)
            verify(label.width >= label.implicitWidth && !label.truncated)
            verify(status.x + status.width <= label.x)
        }
    }
}
