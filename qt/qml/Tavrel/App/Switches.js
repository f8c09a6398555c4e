.pragma library

// The main window's command-line switches, read into plain data. A switch is
// an argument equal to its name (the first occurrence counts); its value is
// the argument right after it, whatever that is. Applying them is the main
// window's business: this only reads, so a table of argument lists tests it.

// The shell's own switches ("--no-crash-guard", "--show-in-capture") are
// read before the window exists and are not here.

const minimumWidthPx = 640
const minimumHeightPx = 400
const largestSidePx = 32767 // X11 window sides are 16-bit
const lastTab = 3 // 0 AI, 1 Governor, 2 Twitch, 3 YouTube

// The argument after the first `name`, or undefined when there is none.
function valueOf(args, name) {
    const at = args.indexOf(name)
    return (at >= 0 && at + 1 < args.length) ? String(args[at + 1]) : undefined
}

// The whole number at the start of `text` ("3x" is 3), or 0 when it has none.
function leadingWholeNumber(text) {
    const digits = /^[0-9]+/.exec(text)
    return digits ? parseInt(digits[0], 10) : 0
}

// "WxH" of two positive whole numbers, raised to the window's minimum size;
// anything else is no size at all.
function windowSize(text) {
    const parts = /^([0-9]+)x([0-9]+)$/.exec(text)
    if (!parts)
        return undefined
    const width = parseInt(parts[1], 10), height = parseInt(parts[2], 10)
    if (width <= 0 || height <= 0 || width > largestSidePx || height > largestSidePx)
        return undefined
    return { "width": Math.max(width, minimumWidthPx), "height": Math.max(height, minimumHeightPx) }
}

function tabIndex(text) {
    if (!/^[0-9]+$/.test(text))
        return undefined
    const tab = parseInt(text, 10)
    return tab <= lastTab ? tab : undefined
}

// Another switch is never a file name: "--record 2 --live" records to the
// default file and still goes live, rather than writing a file "--live".
function pathOrEmpty(text) {
    return (text === undefined || text.startsWith("--")) ? "" : text
}

// Every switch of the main window, from the process's full argument list
// (program first). Missing or unusable values are left undefined, so the
// window skips them; `record.seconds` is always usable (5 by default).
function parse(args) {
    args = Array.from(args || [], a => String(a))
    const result = {
        "live": args.indexOf("--live") >= 0,
        "phonecam": args.indexOf("--phonecam") >= 0,
        "obsws": args.indexOf("--obsws") >= 0,
        "webcam": args.indexOf("--webcam") >= 0,
        "twitchTest": args.indexOf("--twitch-test") >= 0
    }

    // Values given but not usable, as texts for the log.
    result.ignored = []

    result.browserSource = valueOf(args, "--browser-source")
    const size = valueOf(args, "--size")
    result.size = size === undefined ? undefined : windowSize(size)
    if (size !== undefined && result.size === undefined)
        result.ignored.push("--size " + size + " (not WxH of two positive whole numbers)")
    const tab = valueOf(args, "--tab")
    result.tab = tab === undefined ? undefined : tabIndex(tab)
    if (tab !== undefined && result.tab === undefined)
        result.ignored.push("--tab " + tab + " (not 0 to " + lastTab + ")")

    // Two 30-second ticks a minute; a value without leading digits is 0
    // minutes, which still writes the rows at 0 and 30 seconds.
    const soak = valueOf(args, "--soak")
    result.soakMinutes = soak === undefined ? undefined : leadingWholeNumber(soak)

    // The output window parses its own size and ignores what is no size.
    result.output = args.indexOf("--output") < 0 ? undefined : { "size": valueOf(args, "--output") }

    const snapshotValue = valueOf(args, "--snapshot")
    const snapshot = pathOrEmpty(snapshotValue)
    result.snapshot = snapshot === "" ? undefined : snapshot
    if (snapshotValue !== undefined && result.snapshot === undefined)
        result.ignored.push("--snapshot " + snapshotValue + " (a switch is no file name)")

    const recordAt = args.indexOf("--record")
    if (recordAt < 0) {
        result.record = undefined
    } else {
        const seconds = recordAt + 1 < args.length ? leadingWholeNumber(args[recordAt + 1]) : 0
        result.record = {
            "seconds": seconds > 0 ? seconds : 5,
            "path": pathOrEmpty(recordAt + 2 < args.length ? args[recordAt + 2] : undefined)
        }
    }
    return result
}
