import QtQuick
import QtTest
import Tavrel.App

// The main window's command-line switches as data: exact names, the first
// occurrence, the next argument as the value, and values that are checked.
TestCase {
    name: "Switches"

    readonly property string program: "/usr/bin/tavrelstream"

    function parse(args) {
        return Switches.parse([program].concat(args))
    }

    function test_timedRuns_data() {
        return [
            { tag: "--record last", args: ["--live", "--record"], record: { seconds: 5, path: "" }, live: true },
            { tag: "--record 0", args: ["--record", "0"], record: { seconds: 5, path: "" } },
            { tag: "--record 12 p.mp4", args: ["--record", "12", "p.mp4"], record: { seconds: 12, path: "p.mp4" } },
            { tag: "--record 2 --live: no file named --live", args: ["--record", "2", "--live"],
              record: { seconds: 2, path: "" }, live: true },
            { tag: "--record abc", args: ["--record", "abc", "x.mp4"], record: { seconds: 5, path: "x.mp4" } },
            { tag: "--record -3", args: ["--record", "-3"], record: { seconds: 5, path: "" } },
            { tag: "repeated --record: the first counts", args: ["--record", "2", "a.mp4", "--record", "9", "b.mp4"],
              record: { seconds: 2, path: "a.mp4" } },
            { tag: "no --record", args: ["--live"], record: undefined, live: true },
            { tag: "--recording is no --record", args: ["--recording", "3"], record: undefined },
            { tag: "--soak 3", args: ["--soak", "3"], soak: 3 },
            { tag: "--soak abc", args: ["--soak", "abc"], soak: 0 },
            { tag: "--soak 3x", args: ["--soak", "3x"], soak: 3 },
            { tag: "--soak last", args: ["--soak"], soak: undefined },
            { tag: "repeated --soak", args: ["--soak", "2", "--soak", "7"], soak: 2 },
            { tag: "--snapshot p.png", args: ["--snapshot", "p.png"], snapshot: "p.png" },
            { tag: "--snapshot --live", args: ["--snapshot", "--live"], snapshot: undefined, live: true,
              ignored: ["--snapshot --live"] },
            { tag: "--snapshot last", args: ["--snapshot"], snapshot: undefined }
        ]
    }

    function test_timedRuns(row) {
        const s = parse(row.args)
        if (row.record === undefined) {
            compare(s.record, undefined)
        } else {
            compare(s.record.seconds, row.record.seconds)
            compare(s.record.path, row.record.path)
        }
        compare(s.soakMinutes, row.soak)
        compare(s.snapshot, row.snapshot)
        compare(s.live, row.live === true)
        compareIgnored(s, row)
    }

    // Each ignored value is named once, at the start of its log text.
    function compareIgnored(s, row) {
        const expected = row.ignored || []
        compare(s.ignored.length, expected.length, JSON.stringify(s.ignored))
        for (let i = 0; i < expected.length; ++i)
            verify(s.ignored[i].startsWith(expected[i] + " ("), s.ignored[i])
    }

    function test_windowSwitches_data() {
        return [
            { tag: "--size 1280x720", args: ["--size", "1280x720"], size: [1280, 720] },
            { tag: "--size below the minimum", args: ["--size", "320x200"], size: [640, 400] },
            { tag: "--size one side small", args: ["--size", "2000x100"], size: [2000, 400] },
            { tag: "--size x", args: ["--size", "x"], size: undefined, ignored: ["--size x"] },
            { tag: "--size 0x500", args: ["--size", "0x500"], size: undefined, ignored: ["--size 0x500"] },
            { tag: "--size -800x600", args: ["--size", "-800x600"], size: undefined, ignored: ["--size -800x600"] },
            { tag: "--size 12.5x600", args: ["--size", "12.5x600"], size: undefined, ignored: ["--size 12.5x600"] },
            { tag: "--size 800x600x2", args: ["--size", "800x600x2"], size: undefined, ignored: ["--size 800x600x2"] },
            { tag: "--size beyond X11", args: ["--size", "99999999999x600"], size: undefined, ignored: ["--size 99999999999x600"] },
            { tag: "--size last", args: ["--size"], size: undefined },
            { tag: "repeated --size", args: ["--size", "800x600", "--size", "1920x1080"], size: [800, 600] },
            { tag: "--tab 1", args: ["--tab", "1"], tab: 1 },
            { tag: "--tab 3", args: ["--tab", "3"], tab: 3 },
            { tag: "--tab 4", args: ["--tab", "4"], tab: undefined, ignored: ["--tab 4"] },
            { tag: "--tab -1", args: ["--tab", "-1"], tab: undefined, ignored: ["--tab -1"] },
            { tag: "--tab two", args: ["--tab", "two"], tab: undefined, ignored: ["--tab two"] },
            { tag: "--output --live", args: ["--output", "--live"], output: "--live", live: true },
            { tag: "--output 1280x720", args: ["--output", "1280x720"], output: "1280x720" },
            { tag: "--output last", args: ["--output"], output: null },
            { tag: "--browser-source URL", args: ["--browser-source", "http://127.0.0.1:9/x"],
              browserSource: "http://127.0.0.1:9/x" },
            { tag: "--browser-source last", args: ["--browser-source"], browserSource: undefined }
        ]
    }

    function test_windowSwitches(row) {
        const s = parse(row.args)
        if (row.size === undefined) {
            compare(s.size, undefined)
        } else {
            compare(s.size.width, row.size[0])
            compare(s.size.height, row.size[1])
        }
        compare(s.tab, row.tab)
        if (row.output === undefined) {
            compare(s.output, undefined)
        } else {
            verify(s.output !== undefined, "--output shows the output window")
            compare(s.output.size, row.output === null ? undefined : row.output)
        }
        compare(s.browserSource, row.browserSource)
        compare(s.live, row.live === true)
        compareIgnored(s, row)
    }

    function test_services_data() {
        return [
            { tag: "none", args: [], on: [] },
            { tag: "all five", args: ["--twitch-test", "--webcam", "--obsws", "--phonecam", "--live"],
              on: ["live", "phonecam", "obsws", "webcam", "twitchTest"] },
            { tag: "exact names only", args: ["--Live", "-live", "--live=1", "live", "--obsws2"], on: [] },
            { tag: "a value is also a switch", args: ["--browser-source", "--obsws"], on: ["obsws"] },
        ]
    }

    function test_services(row) {
        const s = parse(row.args)
        for (const name of ["live", "phonecam", "obsws", "webcam", "twitchTest"])
            compare(s[name], row.on.indexOf(name) >= 0, name)
    }
}
