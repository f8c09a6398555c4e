import QtQuick
import QtQuick.Controls
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The level meter: what it draws for each state of a stand-in source whose
// peak the test sets, and with a real capture on the test sound server: a
// tone, mute, a device switch from its menu, a vanished device and device
// names that look like markup.
Item {
    id: root
    // Tall enough for the whole menu below a meter.
    width: 600
    height: 1000

    ToolRunner {
        id: tools
    }

    QtObject {
        id: fake
        property bool running: false
        property bool muted: false
        property real gain: 1.0
        property real peakDb: -90
        property string status: "Capturing Monitor of Speakers"
        property int sampleRate: 48000
        property int channels: 2
        property string deviceId: ""
        property var list: []
        function devices() {
            return list
        }
        function start() {
            running = true
        }
        function stop() {
            running = false
        }
    }

    AudioCapture {
        id: real
    }

    LevelMeter {
        id: fakeMeter
        x: 10
        y: 10
        width: 230
        height: 36
        src: fake
        label: "Desktop"
    }

    LevelMeter {
        id: realMeter
        x: 300
        y: 10
        width: 230
        height: 36
        src: real
        label: "Mic"
    }

    // The cases share their ways of reaching into a meter.
    component MeterCase: TestCase {
        function part(meter, name) {
            return findChild(meter, name)
        }

        function holdMarker(meter) {
            return findChild(part(meter, "meterBar"), "meterHold")
        }

        function fill(meter) {
            return findChild(part(meter, "meterBar"), "meterFill")
        }

        function firstTick(meter) {
            const bar = part(meter, "meterBar")
            let best = null
            for (let i = 0; i < bar.children.length; ++i) {
                const child = bar.children[i]
                if (child.objectName === "meterTick" && (best === null || child.x < best.x))
                    best = child
            }
            return best
        }

        function entries(meter, objectName) {
            let found = []
            for (let i = 0; i < meter.menu.count; ++i) {
                const item = meter.menu.itemAt(i)
                if (item && item.objectName === objectName)
                    found.push(item)
            }
            return found
        }

        function entryNamed(meter, text) {
            for (const entry of entries(meter, "deviceEntry")) {
                if (entry.text === text || entry.text === text + "  (default)")
                    return entry
            }
            return null
        }

        function openMenu(meter) {
            mouseClick(meter, meter.width / 2, meter.height / 2, Qt.RightButton)
            tryCompare(meter.menu, "opened", true)
            // Entries added with the list are placed at the next polish.
            waitForRendering(meter.menu.contentItem)
        }

        function closeMenu(meter) {
            meter.menu.close()
            tryCompare(meter.menu, "visible", false)
        }
    }

    MeterCase {
        name: "LevelMeterDisplay"
        when: windowShown

        function init() {
            fake.running = false
            fake.muted = false
            fake.gain = 1.0
            fake.peakDb = -90
            fake.deviceId = ""
            fake.list = []
            fakeMeter.hold = 0
        }

        function test_display_data() {
            return [
                {tag: "off", running: false, muted: false, gain: 1.0, peakDb: -90, value: "off", fillOpacity: 0.3,
                 labelColor: Theme.dim, border: Theme.sheen, tip: "Desktop off - click to start"},
                {tag: "muted", running: true, muted: true, gain: 1.0, peakDb: -90, value: "muted", fillOpacity: 0.3,
                 labelColor: Theme.text, border: Theme.edge,
                 tip: "Capturing Monitor of Speakers  48000 Hz, 2 ch  (click to stop)"},
                {tag: "volume 150", running: true, muted: false, gain: 1.5, peakDb: -10, value: "150%", fillOpacity: 1,
                 labelColor: Theme.text, border: Theme.edge,
                 tip: "Capturing Monitor of Speakers  48000 Hz, 2 ch  (click to stop)"},
                {tag: "silence", running: true, muted: false, gain: 1.0, peakDb: -90, value: "-inf", fillOpacity: 1,
                 labelColor: Theme.text, border: Theme.edge,
                 tip: "Capturing Monitor of Speakers  48000 Hz, 2 ch  (click to stop)"},
                {tag: "near unity", running: true, muted: false, gain: 1.005, peakDb: -12.4, value: "-12 dB",
                 fillOpacity: 1, labelColor: Theme.text, border: Theme.edge,
                 tip: "Capturing Monitor of Speakers  48000 Hz, 2 ch  (click to stop)"}
            ]
        }

        function test_display(data) {
            fake.running = data.running
            fake.muted = data.muted
            fake.gain = data.gain
            fake.peakDb = data.peakDb
            compare(part(fakeMeter, "meterValue").text, data.value)
            compare(fill(fakeMeter).opacity, data.fillOpacity)
            verify(Qt.colorEqual(part(fakeMeter, "meterLabel").color, data.labelColor))
            verify(Qt.colorEqual(part(fakeMeter, "meterBar").border.color, data.border))
            compare(fakeMeter.toolTipText, data.tip)
            if (data.peakDb <= -60)
                tryCompare(fill(fakeMeter), "width", 0)
        }

        function test_firstTickIsMinus30() {
            fake.running = true
            fake.peakDb = -30
            const tick = firstTick(fakeMeter)
            tryVerify(() => Math.abs(fill(fakeMeter).width - tick.x) <= 1, 1000)
        }

        function test_holdTurnsRedAndFalls() {
            fake.running = true
            fake.peakDb = 0
            const marker = holdMarker(fakeMeter)
            tryCompare(fill(fakeMeter), "width", part(fakeMeter, "meterBar").width)
            verify(marker.visible)
            verify(Qt.colorEqual(marker.color, "#ff3b30"))
            fake.peakDb = -90
            tryVerify(() => fakeMeter.hold <= 0.02, 5000)
            verify(!marker.visible)
        }

        function test_holdWaitsWhileOff() {
            fake.running = true
            fake.peakDb = -6
            fake.peakDb = -90
            fake.running = false
            const held = fakeMeter.hold
            wait(200) // several of the meter's 50 ms steps, none of which may lower the hold
            compare(fakeMeter.hold, held)
            verify(!holdMarker(fakeMeter).visible)
        }

        function test_leftClickStartsAndStops() {
            mouseClick(fakeMeter)
            verify(fake.running)
            mouseClick(fakeMeter)
            verify(!fake.running)
        }

        // The current device chosen again stays checked; a device that is gone
        // leaves every device entry unchecked.
        function test_deviceEntries() {
            fake.list = [{id: "a.monitor", name: "Monitor of A", isDefault: true},
                         {id: "b.monitor", name: "Monitor of B", isDefault: false}]
            fake.deviceId = "b.monitor"
            openMenu(fakeMeter)
            openMenu(fakeMeter)
            compare(entries(fakeMeter, "deviceEntry").length, 2)
            compare(entries(fakeMeter, "deviceEntry")[0].text, "Monitor of A  (default)")
            const b = entryNamed(fakeMeter, "Monitor of B")
            verify(b.checked)
            mouseClick(b)
            compare(fake.deviceId, "b.monitor")
            verify(b.checked)
            verify(!entries(fakeMeter, "defaultDeviceEntry")[0].checked)

            fake.deviceId = "gone.monitor"
            openMenu(fakeMeter)
            for (const entry of entries(fakeMeter, "deviceEntry"))
                verify(!entry.checked, entry.text)
            verify(!entries(fakeMeter, "defaultDeviceEntry")[0].checked)
            mouseClick(entries(fakeMeter, "defaultDeviceEntry")[0])
            compare(fake.deviceId, "")
        }

        // The format line only informs: it is drawn in the translucent
        // disabled colour, the live entries in the text colour.
        function test_formatLineLooksDisabled_data() {
            return [
                { tag: "format line", name: "formatEntry", enabled: false },
                { tag: "mute entry", name: "muteEntry", enabled: true }
            ]
        }

        function test_formatLineLooksDisabled(row) {
            fake.running = true
            openMenu(fakeMeter)
            const item = entries(fakeMeter, row.name)[0]
            compare(item.enabled, row.enabled)
            const label = item.contentItem.children[1]
            compare(label.text, item.text)
            compare(String(label.color), String(row.enabled ? Theme.text : Theme.disabledText))
            closeMenu(fakeMeter)
        }

        // The volume knob stands out on a dark track, as the rest of the
        // interface's sliders.
        function test_volumeSliderLooksThemed() {
            fake.running = true
            openMenu(fakeMeter)
            const slider = findChild(fakeMeter.menu.contentItem, "volumeSlider")
            verify(slider !== null)
            const knob = Qt.color(slider.handle.color)
            const track = Qt.color(slider.background.color)
            verify(knob.hslLightness < 0.9 && knob.hslSaturation > 0.3, "knob " + knob)
            verify(track.hslLightness < 0.3, "track " + track)
            verify(knob.hslLightness > track.hslLightness + 0.2, "knob " + knob + " on " + track)
            closeMenu(fakeMeter)
        }

        function test_muteAndVolumeEntries() {
            fake.running = true
            openMenu(fakeMeter)
            mouseClick(entries(fakeMeter, "muteEntry")[0])
            verify(fake.muted)
            openMenu(fakeMeter)
            verify(entries(fakeMeter, "muteEntry")[0].checked)
            mouseClick(entries(fakeMeter, "muteEntry")[0])
            verify(!fake.muted)

            fake.gain = 1.5
            openMenu(fakeMeter)
            compare(findChild(fakeMeter.menu.contentItem, "volumePercent").text, "150%")
            mouseClick(entries(fakeMeter, "resetVolumeEntry")[0])
            compare(fake.gain, 1.0)
        }
    }

    MeterCase {
        name: "LevelMeterCapture"
        when: windowShown

        property var modules: []

        function pactl(args) {
            const result = tools.run("pactl", args)
            verify(result.code === 0, result.err)
            return result.out.trim()
        }

        function nullSink(name, description) {
            const index = pactl(["load-module", "module-null-sink", "sink_name=" + name,
                                 "sink_properties='device.description=\"" + description + "\"'"])
            modules.push(index)
            return index
        }

        function cleanupTestCase() {
            real.stop()
            for (const index of modules)
                tools.run("pactl", ["unload-module", index])
        }

        function test_realCapture() {
            nullSink("ui31_tone", "ui31 tone")
            modules.push(pactl(["load-module", "module-sine", "sink=ui31_tone", "frequency=440"]))
            real.deviceId = "ui31_tone.monitor"
            mouseClick(realMeter)
            verify(real.running)
            tryVerify(() => real.peakDb > -20, 5000)
            verify(part(realMeter, "meterValue").text.endsWith(" dB"))

            // Mute through the menu: the capture runs on, silent.
            openMenu(realMeter)
            mouseClick(entries(realMeter, "muteEntry")[0])
            compare(part(realMeter, "meterValue").text, "muted")
            tryVerify(() => real.peakDb <= -89, 2000)
            verify(real.running)
            real.muted = false
            tryVerify(() => real.peakDb > -20, 5000)

            // A second sink's monitor, picked from the menu: the capture
            // restarts there, where all is quiet.
            const second = nullSink("ui31_second", "ui31 second")
            openMenu(realMeter)
            openMenu(realMeter)
            const entry = entryNamed(realMeter, "Monitor of ui31 second")
            verify(entry !== null)
            let seen = {}
            for (const e of entries(realMeter, "deviceEntry")) {
                verify(!seen[e.text], e.text)
                seen[e.text] = true
            }
            mouseClick(entry)
            compare(real.deviceId, "ui31_second.monitor")
            tryVerify(() => real.running && real.peakDb <= -89, 5000)

            // The device goes away: nothing in the menu is checked.
            pactl(["unload-module", second])
            modules.splice(modules.indexOf(second), 1)
            openMenu(realMeter)
            verify(entryNamed(realMeter, "Monitor of ui31 second") === null)
            for (const e of entries(realMeter, "deviceEntry"))
                verify(!e.checked, e.text)
            verify(!entries(realMeter, "defaultDeviceEntry")[0].checked)
            closeMenu(realMeter)

            // Back on the tone, a left click stops the capture.
            real.deviceId = "ui31_tone.monitor"
            tryVerify(() => real.running && real.peakDb > -20, 5000)
            mouseClick(realMeter)
            verify(!real.running)
            compare(part(realMeter, "meterValue").text, "off")
        }

        // Sink descriptions are set by any local program or Bluetooth device.
        function test_hostileNamesShownLiterally_data() {
            return [
                {tag: "image tag", sink: "ui31_evil1", description: "Evil<img src=x>"},
                {tag: "remote image", sink: "ui31_evil2",
                 description: "<img src=http://127.0.0.1:" + connectionProbe.port + "/x.png>"},
                {tag: "bold", sink: "ui31_evil3", description: "<b>bold</b>"}
            ]
        }

        function test_hostileNamesShownLiterally(data) {
            nullSink(data.sink, data.description)
            openMenu(realMeter)
            const entry = entryNamed(realMeter, "Monitor of " + data.description)
            verify(entry !== null)
            let text = null
            for (let i = 0; i < entry.contentItem.children.length; ++i) {
                const child = entry.contentItem.children[i]
                if (child.text !== undefined)
                    text = child
            }
            compare(text.text, "Monitor of " + data.description)
            compare(text.textFormat, Text.PlainText)
            wait(100) // nothing to wait for: a fetch of an address in the name would be in by now
            compare(connectionProbe.connections, 0)
            real.deviceId = data.sink + ".monitor"
            real.start()
            tryVerify(() => real.running && real.status.length > 0, 3000)
            compare(part(realMeter, "meterValue").text.length > 0, true)
            real.stop()
            real.deviceId = ""
            closeMenu(realMeter)
        }
    }
}
