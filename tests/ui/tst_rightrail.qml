import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtMultimedia
import QtTest
import Tavrel.App
import Tavrel.Backend

// The right rail with the real local AI client (on the fixture's stand-in)
// and the real governor: the slide and its widths, the tab bar's marks, the
// AI tab's picker, buttons and plain texts, and the Governor tab's controls
// proved by the governor's audit file.
Item {
    id: root
    width: 1400
    height: 1600

    // The screen the AI may look at: the test's X server.
    DesktopDuplicator {
        id: screen
        maxFps: 5
        active: true
        showCursor: false
        videoSink: screenPreview.videoSink
    }
    VideoOutput {
        id: screenPreview
        width: 64
        height: 36
    }

    Component {
        id: aiComponent
        LocalAi {
            rediscoverMs: 600000
        }
    }

    Component {
        id: governorComponent
        Governor {}
    }

    Component {
        id: encoderComponent
        StreamEncoder {
            bitrateKbps: 10000
        }
    }

    Component {
        id: railHost
        RowLayout {
            property alias rail: hostedRail
            property real windowWidth: 1000
            width: 1400
            height: 700
            spacing: 0
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
            RightRail {
                id: hostedRail
                ai: null
                governor: null
                twitchPublish: null
                twitchAuth: null
                twitchChat: null
                twitchChannel: null
                youtubePublish: null
                youtubeAuth: null
                youtubeService: null
                open: true
                windowWidth: parent.windowWidth
            }
        }
    }

    // The rail in a window of its own, on the tab the window opens with,
    // set as the main window sets it: before its first layout.
    Component {
        id: railWindow
        Window {
            property alias rail: windowRail
            property int startTab: 0
            width: 1040
            height: 660
            visible: true
            RowLayout {
                anchors.fill: parent
                spacing: 0
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
                RightRail {
                    id: windowRail
                    ai: null
                    governor: null
                    twitchPublish: null
                    twitchAuth: null
                    twitchChat: null
                    twitchChannel: null
                    youtubePublish: null
                    youtubeAuth: null
                    youtubeService: null
                    open: true
                    windowWidth: 1040
                }
            }
            Component.onCompleted: windowRail.currentTab = startTab
        }
    }

    Component {
        id: tabBarHost
        TabBar {
            width: 360
            Repeater {
                model: ["AI", "Governor", "Twitch", "YouTube"]
                delegate: SideTabButton {}
            }
        }
    }

    Component {
        id: aiTabHost
        AiTab {
            width: 340
            height: 600
        }
    }

    Component {
        id: governorTabHost
        GovernorTab {
            width: 340
            height: 1580
        }
    }

    // Shared steps of the two tab cases.
    QtObject {
        id: kit

        // A local AI on the stand-in, once its first discovery has ended.
        function makeAi(test, models) {
            fixture.serveModels(models)
            const ai = test.createTemporaryObject(aiComponent, root, { "screen": screen })
            modelsSpy.target = ai
            modelsSpy.clear()
            modelsSpy.wait(5000)
            test.compare(ai.models.length, models.length)
            return ai
        }

        function policyLines(governor, field) {
            return fixture.auditLines(governor.auditPath).filter(line => line.event === "policy"
                                                                        && (field === undefined || line.field === field))
        }

        function actionLines(governor) {
            return fixture.auditLines(governor.auditPath).filter(line => line.event === "action")
        }
    }

    TestCase {
        id: railCase
        name: "RightRail"
        when: windowShown

        function init() {
            failOnWarning(/TypeError|ReferenceError/)
        }

        function test_widths_data() {
            return [
                { tag: "880: too narrow", window: 880, shown: false, width: 0 },
                { tag: "900", window: 900, shown: true, width: 260 },
                { tag: "928", window: 928, shown: true, width: 260 },
                { tag: "1000", window: 1000, shown: true, width: 280 },
                { tag: "1286", window: 1286, shown: true, width: 360 },
                { tag: "1400", window: 1400, shown: true, width: 360 }
            ]
        }

        // No backend object at all: the rail and both tabs still build
        // without a binding error, as during an interface reload.
        function test_widths(row) {
            const host = createTemporaryObject(railHost, root, { "windowWidth": row.window })
            const rail = host.rail
            compare(rail.shown, row.shown)
            tryCompare(rail, "width", row.width, 2000)
            compare(rail.visible, row.shown)
            compare(findChild(rail, "railColumn").width, rail.fullWidth - 20)
            verify(Math.abs(rail.fullWidth - Math.min(360, Math.max(260, 0.28 * row.window))) < 0.001)
        }

        // The AI tab's header dot is there whichever tab the window opened
        // on ("--tab"), once the AI tab is shown: 8 by 8 before the title,
        // in the colour of "no local AI" here.
        function test_aiDotAfterAnotherTab_data() {
            return [{ tag: "opened on AI", tab: 0 }, { tag: "opened on Governor", tab: 1 },
                    { tag: "opened on Twitch", tab: 2 }, { tag: "opened on YouTube", tab: 3 }]
        }

        function test_aiDotAfterAnotherTab(row) {
            const win = createTemporaryObject(railWindow, root, { "startTab": row.tab })
            const rail = win.rail
            tryCompare(rail, "width", rail.fullWidth, 2000)
            wait(50) // one pass of the layouts on the opened tab
            rail.currentTab = 0
            const dot = findChild(rail, "aiDot")
            tryVerify(() => dot.visible && dot.width === 8 && dot.height === 8, 2000,
                      "dot " + dot.width + "x" + dot.height)
            verify(Qt.colorEqual(dot.color, "#5a4a70"))
            const title = findChild(rail, "aiTitle")
            verify(dot.mapToItem(rail, 0, 0).x + dot.width <= title.mapToItem(rail, 0, 0).x)
        }

        function test_closedByTheOperator() {
            const host = createTemporaryObject(railHost, root, { "windowWidth": 1286 })
            tryCompare(host.rail, "width", 360, 2000)
            host.rail.open = false
            compare(host.rail.shown, false)
            tryCompare(host.rail, "visible", false, 2000)
            tryCompare(host.rail, "slideWidth", 0, 2000)
            compare(host.rail.opacity, 0)
        }

        // Every button text of the rail reads whole at the rail's width in a
        // window of the default 1040 x 660: not cut short, not spilling.
        function test_buttonTextsWhole_data() {
            const rows = [{ tag: "AI", tab: 0 }, { tag: "Governor", tab: 1 }]
            for (let i = 0; i < 4; ++i)
                rows.push({ tag: "Twitch, section " + i, tab: 2, sections: "twitchSections", section: i })
            for (let i = 0; i < 3; ++i)
                rows.push({ tag: "YouTube, section " + i, tab: 3, sections: "youtubeSections", section: i })
            return rows
        }

        function test_buttonTextsWhole(row) {
            const host = createTemporaryObject(railHost, root, { "windowWidth": 1040, "height": 660 })
            const rail = host.rail
            tryCompare(rail, "width", rail.fullWidth, 2000)
            rail.currentTab = row.tab
            if (row.sections !== undefined)
                findChild(rail, row.sections).currentIndex = row.section
            wait(50) // one pass of the layouts
            const buttons = []
            const walk = item => {
                if (!item.visible)
                    return
                if (item.contentItem !== undefined && item.checkable !== undefined && item.text !== undefined
                        && String(item.text) !== "")
                    buttons.push(item)
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(rail)
            verify(buttons.length > 0)
            // The text item of a button: its content item, or the one inside it that shows the text.
            const textOf = item => {
                if (item.contentWidth !== undefined && item.text !== undefined)
                    return item
                for (let i = 0; i < item.children.length; ++i) {
                    const found = textOf(item.children[i])
                    if (found)
                        return found
                }
                return null
            }
            const faults = []
            for (const button of buttons) {
                const label = textOf(button.contentItem)
                const what = "\"" + button.text + "\""
                if (label === null) {
                    faults.push(what + " shows no text item")
                    continue
                }
                if (label.truncated === true)
                    faults.push(what + " is cut short")
                if (label.contentWidth > label.width + 0.5)
                    faults.push(what + " is wider than its button: " + label.contentWidth + " > " + label.width)
                if (label.contentHeight > label.height + 0.5)
                    faults.push(what + " is taller than its button: " + label.contentHeight + " > " + label.height)
                const corner = label.mapToItem(rail, 0, 0)
                if (corner.x < 0 || corner.x + label.width > rail.width + 0.5)
                    faults.push(what + " leaves the rail")
            }
            verify(faults.length === 0, faults.join("; "))
        }

        function test_widensOpenWithTheSlide() {
            const host = createTemporaryObject(railHost, root, { "windowWidth": 880 })
            const rail = host.rail
            tryCompare(rail, "width", 0)
            let widths = []
            const record = () => widths.push(rail.width)
            rail.widthChanged.connect(record)
            host.windowWidth = 1000
            tryCompare(rail, "width", 280, 2000)
            rail.widthChanged.disconnect(record)
            verify(widths.some(w => w > 0 && w < 280), "no width between closed and open: " + widths)
            for (let i = 1; i < widths.length; ++i)
                verify(widths[i] >= widths[i - 1], "the slide went back: " + widths)
        }

        function test_tabMarks_data() {
            const neon = Theme.neon, dim = Theme.dim
            return [
                { tag: "AI checked", index: 0, current: 0, live: false, bar: true, label: neon, bold: true },
                { tag: "Governor not checked", index: 1, current: 0, live: false, bar: false, label: dim, bold: false },
                { tag: "Twitch idle", index: 2, current: 0, live: false, bar: false, label: "#b39146ff", bold: false },
                { tag: "Twitch on air while AI is open", index: 2, current: 0, live: true, bar: true, label: "#9146ff", bold: true },
                { tag: "YouTube on air while AI is open", index: 3, current: 0, live: true, bar: true, label: "#ff0033", bold: true },
                { tag: "YouTube checked", index: 3, current: 3, live: false, bar: true, label: "#ff0033", bold: true },
                // Only a platform tab can be on air.
                { tag: "Governor with live set", index: 1, current: 0, live: true, bar: false, label: dim, bold: false }
            ]
        }

        function test_tabMarks(row) {
            const bar = createTemporaryObject(tabBarHost, root)
            bar.currentIndex = row.current
            const tab = bar.itemAt(row.index)
            tab.live = row.live
            const accentBar = findChild(tab, "accentBar")
            compare(accentBar.visible, row.bar)
            if (row.bar)
                verify(Qt.colorEqual(accentBar.color, row.index === 3 ? "#ff0033" : row.index === 2 ? "#9146ff" : Theme.neon))
            const label = findChild(tab, "tabLabel")
            compare(String(label.color), String(row.label))
            compare(label.font.bold, row.bold)
            verify(Qt.colorEqual(tab.background.color, row.index === row.current ? Theme.sheen : "transparent"))
        }
    }

    TestCase {
        id: aiCase
        name: "AiTab"
        when: windowShown

        function init() {
            failOnWarning(/TypeError|ReferenceError/)
            fixture.scriptAnswer("fine", 0)
        }

        function makeTab(ai, governor) {
            return createTemporaryObject(aiTabHost, root, { "ai": ai, "governor": governor })
        }

        function pickerTexts(tab) {
            let texts = []
            for (let i = 0; i < tab.modelPicker.count; ++i)
                texts.push(tab.modelPicker.textAt(i))
            return texts
        }

        // The box is dark with a check that stands out on it, not the
        // style's white square.
        function test_includeScreenBoxLooksThemed() {
            const tab = makeTab(null, null)
            const box = tab.withScreen
            verify(box.checked)
            const ground = Qt.color(box.indicator.color)
            const mark = Qt.color(box.palette.text)
            verify(ground.hslLightness < 0.25, "box " + ground)
            verify(mark.hslLightness > ground.hslLightness + 0.2, "check " + mark + " on " + ground)
        }

        function test_entriesAndPin() {
            const ai = kit.makeAi(aiCase, [{ "name": "llava:7b", "resident": true, "vision": true },
                                        { "name": "qwen2.5:3b", "resident": false, "vision": false },
                                        { "name": "moondream", "resident": false, "vision": true }])
            const tab = makeTab(ai, null)
            let expected = ["Auto (resident first)"]
            for (const model of ai.models)
                expected.push(model.name + (model.resident ? "  [loaded]" : "") + (model.vision ? "  [vision]" : ""))
            compare(pickerTexts(tab), expected)
            verify(expected.indexOf("llava:7b  [loaded]  [vision]") > 0)
            verify(expected.indexOf("qwen2.5:3b") > 0)
            verify(expected.indexOf("moondream  [vision]") > 0)
            compare(tab.modelPicker.currentIndex, 0)

            // The operator's pick writes the name shown at that position.
            const at = expected.indexOf("qwen2.5:3b")
            tab.modelPicker.currentIndex = at
            tab.modelPicker.activated(at)
            compare(ai.pinnedModel, "qwen2.5:3b")
            compare(ai.activeModel, "qwen2.5:3b")
            tryCompare(tab.modelPicker, "currentText", "qwen2.5:3b")

            // A rediscovery rebuilds the list: the pin and the shown entry stay.
            modelsSpy.target = ai
            modelsSpy.clear()
            ai.discover()
            modelsSpy.wait(5000)
            compare(ai.pinnedModel, "qwen2.5:3b")
            tryCompare(tab.modelPicker, "currentText", "qwen2.5:3b")
            wait(50) // and it stays so: a late rebuild has no state to wait for
            compare(tab.modelPicker.currentText, "qwen2.5:3b")

            tab.modelPicker.currentIndex = 0
            tab.modelPicker.activated(0)
            compare(ai.pinnedModel, "")
            compare(ai.activeModel, "llava:7b")
        }

        function test_controls_data() {
            const one = [{ "name": "qwen2.5:3b", "resident": true, "vision": false }]
            return [
                { tag: "no local AI", models: [], text: "hello", ask: false, askText: "Ask", direct: false, directText: "Direct" },
                { tag: "empty line", models: one, text: "", ask: true, askText: "Ask", direct: false, directText: "Direct" },
                { tag: "blanks", models: one, text: "   ", ask: true, askText: "Ask", direct: true, directText: "Direct" },
                { tag: "a question", models: one, text: "what is on screen?", ask: true, askText: "Ask", direct: true,
                  directText: "Direct" },
                { tag: "busy", models: one, text: "next one", busy: true, ask: true, askText: "Stop", direct: true,
                  directText: "Direct" },
                { tag: "directing", models: one, text: "next one", directing: true, ask: true, askText: "Ask",
                  direct: false, directText: "..." }
            ]
        }

        function test_controls(row) {
            const ai = kit.makeAi(aiCase, row.models)
            const governor = createTemporaryObject(governorComponent, root, { "ai": ai })
            const tab = makeTab(ai, governor)
            if (row.busy || row.directing)
                fixture.scriptAnswer("done", 1500)
            if (row.busy) {
                const before = fixture.chatCount()
                ai.ask("first", false)
                verify(ai.busy)
                compare(tab.answerView.text, "...")
                // The question travels on a thread of its own: the count
                // below must already hold it.
                tryVerify(() => fixture.chatCount() === before + 1, 2000)
            }
            if (row.directing) {
                governor.direct("keep the bitrate low")
                tryCompare(governor, "directing", true, 2000)
            }
            tab.askField.text = row.text
            compare(tab.askButton.enabled, row.ask)
            compare(tab.askButton.text, row.askText)
            compare(tab.directButton.enabled, row.direct)
            compare(tab.directButton.text, row.directText)
            verify(Qt.colorEqual(findChild(tab, "aiDot").color, row.models.length > 0 ? Theme.neon : "#5a4a70"))

            // Enter asks and empties the line, except while a question runs.
            const asked = fixture.chatCount()
            tab.askField.forceActiveFocus()
            keyClick(Qt.Key_Return)
            if (row.busy) {
                compare(tab.askField.text, row.text)
                compare(fixture.chatCount(), asked)
            } else {
                compare(tab.askField.text, "")
            }
            if (row.models.length === 0)
                compare(ai.status, "No local AI available")
            if (row.busy || row.directing) {
                tryCompare(ai, "busy", false, 5000)
                tryCompare(governor, "directing", false, 5000)
            }
        }

        function test_stop() {
            const ai = kit.makeAi(aiCase, [{ "name": "qwen2.5:3b", "resident": true, "vision": false }])
            const tab = makeTab(ai, null)
            fixture.scriptAnswer("too late", 3000)
            tab.askField.text = "a long question"
            mouseClick(tab.askButton)
            compare(tab.askField.text, "")
            tryCompare(tab.askButton, "text", "Stop")
            mouseClick(tab.askButton)
            tryCompare(ai, "busy", false, 2000)
            compare(tab.answerView.text, "(cancelled)")
        }

        function test_screenPicture_data() {
            return [
                { tag: "vision model, box checked", vision: true, checked: true, image: true },
                { tag: "vision model, box cleared", vision: true, checked: false, image: false },
                { tag: "text model, box checked", vision: false, checked: true, image: false }
            ]
        }

        function test_screenPicture(row) {
            tryVerify(() => screen.framesShown > 0, 10000, "the test's screen gives no frames: " + screen.status)
            const ai = kit.makeAi(aiCase, [{ "name": "cam-model", "resident": true, "vision": row.vision }])
            const tab = makeTab(ai, null)
            compare(tab.withScreen.enabled, row.vision)
            compare(tab.withScreen.checked, true)
            if (!row.checked)
                mouseClick(tab.withScreen)
            compare(tab.withScreen.checked, row.checked)
            const before = fixture.chatCount()
            tab.askField.text = "what do you see?"
            mouseClick(tab.askButton)
            tryCompare(ai, "busy", false, 8000)
            compare(fixture.chatCount(), before + 1)
            compare(fixture.lastChatHadImage(), row.image)
        }

        // Model names, status, persona and answer come from outside: shown
        // as text, none of them makes the window fetch an address.
        function test_markupStaysText() {
            const tag = "<img src=\"http://127.0.0.1:" + connectionProbe.port + "/x.png\">"
            const hitsBefore = connectionProbe.connections
            const ai = kit.makeAi(aiCase, [{ "name": tag + "m", "resident": true, "vision": false }])
            const tab = makeTab(ai, null)
            fixture.scriptAnswer(tag + " there you go", 0)
            tab.askField.text = "show me"
            mouseClick(tab.askButton)
            tryCompare(ai, "busy", false, 5000)
            compare(tab.answerView.text, tag + " there you go")
            tab.modelPicker.popup.open()
            tryCompare(tab.modelPicker.popup, "opened", true)
            waitForRendering(tab.modelPicker.popup.contentItem)
            wait(300) // nothing to wait for: a fetch of the image would be in by now
            tab.modelPicker.popup.close()
            verify(tab.modelPicker.textAt(1).startsWith(tag))
            compare(connectionProbe.connections, hitsBefore)
        }

        // A press anywhere on the answer box reaches its text (to select
        // from it), also on the strips where the style keeps its scroll bars;
        // a bar is there only while the answer is taller than the box.
        function test_answerBoxTakesPresses_data() {
            const lines = []
            for (let i = 0; i < 80; ++i)
                lines.push("line " + i + " of a long answer")
            return [
                { tag: "short answer, lowest strip", text: "alpha beta gamma", atX: 0.5, atY: -3, overflowing: false },
                { tag: "short answer, right strip", text: "alpha beta gamma", atX: -3, atY: 0.5, overflowing: false },
                { tag: "long answer, lowest strip", text: lines.join("\n"), atX: 0.3, atY: -3, overflowing: true }
            ]
        }

        function test_answerBoxTakesPresses(row) {
            const tab = createTemporaryObject(aiTabHost, root, { "ai": null, "governor": null })
            verify(tab)
            const box = findChild(tab, "answerScroll")
            verify(box !== null)
            tab.answerView.text = row.text
            waitForItemPolished(tab.answerView)
            waitForRendering(box)
            tab.answerView.cursorPosition = 0
            const x = row.atX < 0 ? box.width + row.atX : box.width * row.atX
            const y = row.atY < 0 ? box.height + row.atY : box.height * row.atY
            mouseClick(box, x, y)
            verify(tab.answerView.cursorPosition > 0, "the press did not reach the answer's text")
            compare(box.ScrollBar.vertical.visible, row.overflowing)
            compare(box.ScrollBar.horizontal.visible, false)
        }

        function test_persona() {
            const ai = kit.makeAi(aiCase, [])
            const tab = makeTab(ai, null)
            const line = findChild(tab, "personaLine")
            compare(line.text, ai.personaSource === "" ? "Voice: plain (no holvane persona found)"
                                                      : "Voice: " + ai.persona + " (from your holvane persona)")
        }
    }

    SignalSpy {
        id: modelsSpy
        signalName: "modelsChanged"
    }

    TestCase {
        id: govCase
        name: "GovernorTab"
        when: windowShown

        function init() {
            failOnWarning(/TypeError|ReferenceError/)
            fixture.scriptAnswer("fine", 0)
        }

        function cleanup() {
            fixture.setDefaultLocale("C")
        }

        function makeTab(ai, governor) {
            return createTemporaryObject(governorTabHost, root, { "ai": ai, "governor": governor })
        }

        function makeGovernor(ai) {
            return createTemporaryObject(governorComponent, root, { "ai": ai })
        }

        function test_modeButtons() {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            const before = kit.policyLines(governor, "mode").length
            mouseClick(findChild(tab, "mode0"))
            compare(governor.mode, 0)
            compare(kit.policyLines(governor, "mode").length, before + 1)
            mouseClick(findChild(tab, "mode0"))
            compare(kit.policyLines(governor, "mode").length, before + 1)
            verify(Qt.colorEqual(findChild(tab, "mode0").background.color, Theme.neon))
            verify(Qt.colorEqual(findChild(tab, "mode1").background.color, Theme.void_))
        }

        function test_switches_data() {
            return [
                { tag: "frame-drop recovery", key: "frameDropRecovery", on: true, lines: true },
                { tag: "network adaptation", key: "networkAdaptation", on: true, lines: true },
                { tag: "stream recovery", key: "streamRecovery", on: true, lines: true },
                { tag: "AI scene director", key: "aiDirector", on: false, lines: true },
                { tag: "AI advisor", key: "aiAdvisor", on: false, lines: true },
                { tag: "autonomous publishing", key: "autonomousPublishing", on: false, lines: true },
                // The live director is no policy edit.
                { tag: "live director", key: "liveDirector", on: false, lines: false }
            ]
        }

        function test_switches(row) {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            const toggle = findChild(tab, "switch_" + row.key)
            compare(toggle.checked, row.on)
            const before = kit.policyLines(governor, row.key).length
            mouseClick(toggle)
            compare(governor[row.key], !row.on)
            compare(toggle.checked, !row.on)
            compare(kit.policyLines(governor, row.key).length, before + (row.lines ? 1 : 0))

            // Changed elsewhere: the switch follows and adds no line to the
            // governor's own.
            governor[row.key] = row.on
            compare(toggle.checked, row.on)
            compare(kit.policyLines(governor, row.key).length, before + (row.lines ? 2 : 0))
        }

        // The knob is in the accent on a dark track, not the style's white
        // disc on a light one.
        function test_ceilingSliderLooksThemed() {
            const tab = makeTab(null, makeGovernor(null))
            const slider = tab.ceilingSlider
            const knob = Qt.color(slider.handle.color)
            const track = Qt.color(slider.background.color)
            verify(knob.hslLightness < 0.9 && knob.hslSaturation > 0.3, "knob " + knob)
            verify(track.hslLightness < 0.3, "track " + track)
            verify(knob.hslLightness > track.hslLightness + 0.2, "knob " + knob + " on " + track)
        }

        function test_ceilingDrag() {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            const slider = tab.ceilingSlider
            compare(governor.bitrateCeilingKbps, 6000)
            const before = kit.policyLines(governor, "bitrateCeilingKbps").length
            const y = slider.height / 2
            const startX = slider.leftPadding + slider.visualPosition * slider.availableWidth
            mousePress(slider, startX, y)
            for (let x = startX; x < slider.width - 4; x += 3)
                mouseMove(slider, x, y)
            for (let x = slider.width - 4; x > slider.leftPadding + 20; x -= 3)
                mouseMove(slider, x, y)
            mouseRelease(slider, slider.leftPadding + 20, y)
            const lines = kit.policyLines(governor, "bitrateCeilingKbps")
            compare(lines.length, before + 1)
            compare(governor.bitrateCeilingKbps % 500, 0)
            verify(governor.bitrateCeilingKbps < 6000, governor.bitrateCeilingKbps)
            compare(slider.value, governor.bitrateCeilingKbps)
            compare(lines[lines.length - 1].policy.bitrateCeilingKbps, governor.bitrateCeilingKbps)

            // An arrow key is one step and one line.
            const kbps = governor.bitrateCeilingKbps
            slider.forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(governor.bitrateCeilingKbps, kbps + 500)
            compare(kit.policyLines(governor, "bitrateCeilingKbps").length, before + 2)
        }

        // Below the live bitrate, the governor lowers the encoder once per
        // gesture, not once per pixel.
        function test_ceilingBelowLiveBitrate() {
            const encoder = createTemporaryObject(encoderComponent, root)
            const governor = makeGovernor(null)
            governor.liveEncoder = encoder
            const tab = makeTab(null, governor)
            const slider = tab.ceilingSlider
            const y = slider.height / 2
            const startX = slider.leftPadding + slider.visualPosition * slider.availableWidth
            const actionsBefore = kit.actionLines(governor).length
            mousePress(slider, startX, y)
            for (let x = startX; x > slider.leftPadding + 10; x -= 3)
                mouseMove(slider, x, y)
            mouseRelease(slider, slider.leftPadding + 10, y)
            const actions = kit.actionLines(governor).slice(actionsBefore)
            compare(actions.length, 1)
            compare(actions[0].type, "SetBitrate")
            compare(actions[0].value, governor.bitrateCeilingKbps)
            compare(actions[0].origin, "rule:policy")
        }

        function test_firstTelemetry_data() {
            return [
                { tag: "English", locale: "en_US", ceiling: "6,000 kbps" },
                { tag: "German", locale: "de_DE", ceiling: "6.000 kbps" }
            ]
        }

        function test_firstTelemetry(row) {
            fixture.setDefaultLocale(row.locale)
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            compare(tab.telemetryText.text, "capture 0.0 fps \u00b7 encode 0.0 fps\n"
                    + "sent 0.00 Mbps @ 0 kbps \u00b7 viewers 0\n" + "drops 0 \u00b7 mask off \u00b7 encoder idle")
            compare(findChild(tab, "ceilingLabel").text, row.ceiling)
            compare(findChild(tab, "sceneLine").visible, false)
            compare(findChild(tab, "explanationLine").visible, false)
            compare(findChild(tab, "approvalsHeading").text, "Awaiting your approval (0)")
            compare(tab.approvals.count, 0)
            // A tick later the figures are still written with a point.
            governor.tick()
            verify(/^capture [0-9]+\.[0-9] fps/.test(tab.telemetryText.text), tab.telemetryText.text)
        }

        // In a narrow rail a telemetry line too long for it hands its last
        // figures, whole, to the next line: no line wraps inside, no figure
        // stands alone under its name ("viewers" above, "0" below), and every
        // piece is there in its order. Where the lines fit they stay three.
        function test_telemetryInANarrowRail_data() {
            return [
                { tag: "wide rail", width: 340, three: true },
                { tag: "the default window's rail", width: 270, three: false },
                { tag: "the narrowest rail", width: 230, three: false }
            ]
        }

        function test_telemetryInANarrowRail(row) {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            tab.width = row.width
            const label = tab.telemetryText
            tryVerify(() => label.width > 0 && label.width <= row.width, 5000)
            const metrics = createTemporaryQmlObject("import QtQuick; FontMetrics {}", tab)
            metrics.font = label.font
            const fitsWhole = text => {
                for (const line of text.split("\n")) {
                    verify(metrics.advanceWidth(line) <= label.width, "wider than " + label.width + ": " + line)
                    verify(/^[a-z]/.test(line), "a line starts with a figure: " + line)
                }
            }
            // A busy stream widens the second line.
            const busy = { "captureFps": 30, "encodeFps": 29.97, "sentMbps": 10.5, "liveBitrateKbps": 10000,
                           "viewers": 12, "encoder": "libx264" }
            const pieces = tab.telemetryPieces(busy)
            const threeLines = pieces.map(line => line.join(" \u00b7 ")).join("\n")
            const shown = tab.telemetryFlow(pieces, label.width)
            fitsWhole(shown)
            compare(shown.split("\n").join(" \u00b7 "), threeLines.split("\n").join(" \u00b7 "))
            compare(shown === threeLines, row.three, shown)
            // The tab's own text flows the same way.
            fitsWhole(label.text)
            compare(label.lineCount, label.text.split("\n").length, label.text)
        }

        // The Health report button's hint is in the tab's dark look, not the
        // style's pale tooltip. (Its showing on hover is the toolkit's.)
        function test_reportHintInTheme() {
            const tab = makeTab(null, makeGovernor(null))
            const tip = findChild(tab, "reportTip")
            verify(tip !== null, "the hint is the interface's plain tooltip")
            compare(tip.text, "Grade this session and open the report")
            verify(Qt.colorEqual(tip.background.color, Theme.glass), "background " + tip.background.color)
            verify(Qt.color(tip.contentItem.color).hslLightness > 0.5, "text " + tip.contentItem.color)
            compare(tip.contentItem.textFormat, Text.PlainText)
        }

        function test_advisorProposal() {
            const ai = kit.makeAi(govCase, [{ "name": "gemma3:4b", "resident": true, "vision": false }])
            const governor = makeGovernor(ai)
            const tab = makeTab(ai, governor)
            compare(governor.mode, 1)
            const proposal = "{\"actions\":[{\"type\":\"SetBitrate\",\"value\":4000,\"reason\":\"upload is weak\"}],"
                    + "\"explanation\":\"lower the bitrate\"}"
            fixture.scriptAnswer(proposal, 300)
            verify(tab.advisorButton.enabled)
            mouseClick(tab.advisorButton)
            compare(tab.advisorButton.text, "Advising...")
            verify(!tab.advisorButton.enabled)
            tryCompare(tab.approvals, "count", 1, 5000)
            const card = tab.approvals.itemAt(0)
            compare(card.title, "SetBitrate 4000  \u00b7  agent:gemma3:4b")
            compare(card.reason, "upload is weak \u2014 supervised: AI bitrate changes need approval")
            compare(findChild(tab, "approvalsHeading").text, "Awaiting your approval (1)")
            compare(findChild(tab, "explanationLine").text, "gemma3:4b: lower the bitrate")
            compare(tab.advisorButton.text, "Ask advisor")

            mouseClick(findChild(card, "approve"))
            compare(tab.approvals.count, 0)
            compare(governor.audit[0].verdict, "approved")
            verify(tab.auditLines.itemAt(0).text.indexOf("approved SetBitrate 4000") > 0, tab.auditLines.itemAt(0).text)
            verify(Qt.colorEqual(tab.auditLines.itemAt(0).color, Theme.text))

            mouseClick(tab.advisorButton)
            tryCompare(tab.approvals, "count", 1, 5000)
            mouseClick(findChild(tab.approvals.itemAt(0), "reject"))
            compare(tab.approvals.count, 0)
            compare(governor.audit[0].verdict, "rejected")
            verify(Qt.colorEqual(tab.auditLines.itemAt(0).color, "#ff6b9a"))
            // Below it, the proposal as it was queued.
            compare(governor.audit[1].verdict, "needs-approval")
            verify(Qt.colorEqual(tab.auditLines.itemAt(1).color, Theme.neon))
        }

        function test_commandsNeedTheAi() {
            const ai = kit.makeAi(govCase, [])
            const governor = makeGovernor(ai)
            const tab = makeTab(ai, governor)
            verify(!tab.advisorButton.enabled)
            verify(!tab.directorButton.enabled)
            verify(tab.reportButton.enabled)
            verify(tab.copyButton.enabled)
        }

        function test_twelveNewest() {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            for (let fps = 11; fps <= 30; ++fps)
                governor.operatorAction("SetMaxFps", fps)
            compare(governor.audit.length, 20)
            compare(tab.auditLines.count, 12)
            verify(tab.auditLines.itemAt(0).text.indexOf("SetMaxFps 30") > 0, tab.auditLines.itemAt(0).text)
            verify(tab.auditLines.itemAt(11).text.indexOf("SetMaxFps 19") > 0, tab.auditLines.itemAt(11).text)
            verify(/^[0-9]{1,2}:[0-9]{2}:[0-9]{2} (AM|PM)  /.test(tab.auditLines.itemAt(0).text))
        }

        // The report sits in a data folder whose path has a space and a "#":
        // the opener gets the whole path, escaped.
        function test_healthReport() {
            const governor = makeGovernor(null)
            const tab = makeTab(null, governor)
            const home = fixture.moveDataHome("report home #1")
            const opened = fixture.openedUrls().length
            mouseClick(tab.reportButton)
            const dataHome = fixture.dataHome()
            fixture.restoreDataHome(home)
            const urls = fixture.openedUrls()
            compare(urls.length, opened + 1)
            const url = urls[urls.length - 1]
            verify(url.startsWith("file:///"), url)
            const path = fixture.localFileOf(url)
            verify(path.startsWith(dataHome + "/"), path + " outside " + dataHome)
            verify(fixture.isFile(path), path)
            verify(/health-report-[0-9]{8}-[0-9]{6}\.html$/.test(path), path)
            verify(url.indexOf("report%20home%20%231/") > 0, url)
        }

        function test_copyPolicy() {
            const governor = makeGovernor(null)
            governor.mode = 2
            const tab = makeTab(null, governor)
            fixture.clearClipboard()
            mouseClick(tab.copyButton)
            compare(fixture.clipboardText(), governor.exportPolicy())
            compare(JSON.parse(fixture.clipboardText()).mode, "autonomous")
        }
    }
}
