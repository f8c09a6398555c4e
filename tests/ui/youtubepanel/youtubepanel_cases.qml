import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Tavrel.App
import Tavrel.Backend

// The YouTube panel with the real backend objects on the Google stand-in and
// nginx behind TLS (see tst_youtubepanel.cpp for `kit`), at the rail's two
// widths. Local time is one hour ahead of UTC.
Item {
    width: 800
    height: 900

    // The TestCase itself is never visible: the panels live here.
    Item {
        id: host
        width: 340
        height: 880
    }

    TestCase {
        id: testCase
        name: "YouTubePanel"
        when: windowShown
        width: 800
        height: 900

        readonly property var widths: [240, 340]
        // How long a wait for a peer, the encoder or a feed may last before
        // it fails, naming what the program said. Each wait ends as soon as
        // what it waits for is there; the bound only keeps a broken run from
        // hanging. With four tests on two busy cores, the first feed of a
        // run was still starting after 15 s.
        readonly property int waitMs: 60000
        readonly property string api: "/youtube/v3"

        property var graph: null
        property var panel: null

        Component {
            id: graphComponent
            Item {
                readonly property alias auth: authObject
                readonly property alias encoder: encoderObject
                readonly property alias publisher: publisherObject
                readonly property alias service: serviceObject
                readonly property alias governor: governorObject
                YouTubeAuth {
                    id: authObject
                }
                StreamEncoder {
                    id: encoderObject
                }
                YouTubePublish {
                    id: publisherObject
                    encoder: encoderObject
                }
                YouTubeService {
                    id: serviceObject
                    auth: authObject
                    publisher: publisherObject
                    governor: governorObject
                }
                Governor {
                    id: governorObject
                    liveEncoder: encoderObject
                    youtubeService: serviceObject
                    youtubePublish: publisherObject
                }
            }
        }

        Component {
            id: panelComponent
            YouTubePanel {
                height: 860
            }
        }

        // ---- Fixture --------------------------------------------------------------

        // A panel on a fresh graph; `channelTitle` null for signed out.
        function setUp(channelTitle, width) {
            if (channelTitle === null)
                kit.clearSignIn()
            else
                verify(kit.storeSignIn(channelTitle))
            graph = createTemporaryObject(graphComponent, host)
            verify(graph)
            panel = createTemporaryObject(panelComponent, host, {
                                              auth: graph.auth, service: graph.service,
                                              publisher: graph.publisher, governor: graph.governor,
                                              width: width || 340
                                          })
            verify(panel)
            if (channelTitle !== null)
                tryVerify(function () { return graph.auth.signedIn && graph.auth.status.indexOf("Connected to") === 0 },
                          waitMs, "sign-in: " + graph.auth.status)
            kit.clearRequests()
            kit.clearOpened()
        }

        function cleanup() {
            kit.feedFrames(null, false)
            if (graph) {
                graph.publisher.stop()
                graph.service.disconnectChat()
            }
            graph = null
            panel = null
        }

        function item(name) {
            const found = findChild(panel, name)
            verify(found, "no item named " + name)
            return found
        }
        function showTab(index) {
            item("youtubeSections").currentIndex = index
            waitForRendering(panel)
        }
        // Scrolls the page that holds `control` until it is in view, and
        // waits until the page stands still.
        function reveal(control) {
            for (let p = control.parent; p; p = p.parent) {
                if (p.contentItem !== undefined && p.contentY !== undefined && p.flickableDirection !== undefined) {
                    waitForItemPolished(p.contentItem.children[0])
                    const at = control.mapToItem(p.contentItem, 0, 0)
                    const top = Math.max(0, Math.min(at.y - 20, p.contentHeight - p.height))
                    if (at.y < p.contentY || at.y + control.height > p.contentY + p.height)
                        p.contentY = top
                    tryVerify(function () { return !p.moving })
                    waitForRendering(panel)
                    return
                }
            }
        }
        function click(name) {
            const control = item(name)
            reveal(control)
            for (let p = control.parent; p && p !== panel; p = p.parent)
                waitForItemPolished(p)
            verify(control.visible, name + " is hidden")
            verify(control.enabled, name + " is disabled")
            mouseClick(control)
        }
        function typeInto(name, text) {
            const entry = item(name)
            entry.forceActiveFocus()
            entry.selectAll()
            keyClick(Qt.Key_Delete)
            for (const ch of text)
                keyClick(ch)
        }
        // Opens a drop-down and clicks its entry `index`.
        function choose(name, index) {
            const box = item(name)
            reveal(box)
            box.popup.open()
            tryVerify(function () { return box.popup.opened })
            const view = box.popup.contentItem
            view.positionViewAtIndex(index, ListView.Contain)
            tryVerify(function () { return view.itemAtIndex(index) !== null }, 2000, name + " has no entry " + index)
            waitForRendering(view)
            mouseClick(view.itemAtIndex(index))
            tryVerify(function () { return !box.popup.visible })
        }
        function requestsTo(path, method) {
            return kit.requests(api + path).filter(function (r) { return !method || r.method === method })
        }
        function idle() {
            tryVerify(function () { return !graph.service.busy }, waitMs, "busy: " + graph.service.status)
        }
        function lastAudit(type) {
            const lines = kit.auditLines(graph.governor.auditPath).filter(function (l) { return l.type === type })
            return lines.length ? lines[lines.length - 1] : null
        }
        // Title and audience filled in, so only the state decides the buttons.
        function fillDetails(title) {
            item("titleEntry").text = title || "Friday build stream"
            item("audienceBox").picked("notKids")
        }
        // A prepared broadcast, through the panel's own button.
        function prepare(title) {
            showTab(0)
            fillDetails(title)
            click("prepareButton")
            idle()
            verify(graph.service.prepared, graph.service.status)
        }
        function startFeed() {
            kit.feedFrames(graph.encoder, true)
            showTab(1)
            click("sendButton")
            verify(graph.publisher.publishing, graph.publisher.status)
        }
        function goLive() {
            kit.setStreamActive(true)
            graph.service.refreshHealth()
            idle()
            graph.service.requestAction("transition", { state: "testing" })
            idle()
            graph.service.requestAction("transition", { state: "live" })
            idle()
            compare(graph.service.broadcast.lifeCycleStatus, "live", graph.service.status)
        }
        // Every visible named item that sticks out past the panel's edges.
        function overflowing(root) {
            const found = []
            const visit = function (it) {
                if (!it || !it.visible)
                    return
                if (it.width > 0 && it.objectName !== "") {
                    const p = it.mapToItem(panel, 0, 0)
                    if (p.x < -0.5 || p.x + it.width > panel.width + 0.5)
                        found.push(it.objectName + " " + Math.round(p.x) + "+" + Math.round(it.width))
                }
                for (let i = 0; i < it.children.length; ++i)
                    visit(it.children[i])
                if (it.contentItem && it.contentItem !== it && it.contentItem.parent === it)
                    visit(it.contentItem)
            }
            visit(root)
            return found
        }

        // ---- States ------------------------------------------------------------------

        readonly property var controls: ["loadButton", "selectButton", "newDraftButton", "prepareButton",
            "saveButton", "sendButton", "healthButton", "previewButton", "goLiveButton", "completeButton",
            "microphoneSwitch", "desktopAudioSwitch", "chatButton", "chatEntry", "chatSendButton",
            "studioButton", "clearViewButton", "followBox"]

        function test_states_data() {
            // One letter a control, in the order of `controls`: y enabled, n disabled.
            return [
                { tag: "signed out", state: "out",      enabled: "nnnnnnnnnnyynnnyyy", title: "YouTube studio", button: "Connect" },
                { tag: "signed in",  state: "in",       enabled: "yyyynnnnnnyyyyyyyy", title: "Tavrel Test Channel", button: "Sign out" },
                { tag: "prepared",   state: "prepared", enabled: "yyyyyyynnyyyyyyyyy", title: "Tavrel Test Channel", button: "Sign out" },
                { tag: "feeding",    state: "feeding",  enabled: "ynnnyyynnynnyyyyyy", title: "Tavrel Test Channel", button: "Sign out" },
                { tag: "live",       state: "live",     enabled: "ynnnyyyyyynnyyyyyy", title: "Tavrel Test Channel", button: "Sign out" }
            ]
        }
        function test_states(row) {
            kit.addBroadcast("Existing event")
            setUp(row.state === "out" ? null : "Tavrel Test Channel", 340)
            fillDetails()
            item("chatEntry").text = "hello"
            if (row.state !== "out") {
                click("loadButton")
                idle()
                compare(item("broadcastBox").displayText, graph.service.broadcasts[0].title)
            }
            if (row.state === "prepared" || row.state === "feeding" || row.state === "live")
                prepare()
            if (row.state === "feeding" || row.state === "live")
                startFeed()
            if (row.state === "live")
                goLive()
            compare(item("youtubeTitle").text, row.title)
            compare(item("signInButton").text, row.button)
            let got = ""
            for (const name of controls)
                got += item(name).enabled ? "y" : "n"
            compare(got, row.enabled, controls.join(" "))
            compare(item("onAirBadge").visible, row.state === "feeding" || row.state === "live")
            for (const w of widths) {
                panel.width = w
                for (let tab = 0; tab < 3; ++tab) {
                    showTab(tab)
                    compare(overflowing(panel), [], "width " + w + ", tab " + tab)
                }
            }
        }

        // The audience box's first text is whole in the rail of the window's
        // default size (271 wide) and wider; in a narrower one it is elided
        // and whole in the box's tooltip.
        function test_audienceTextIsWhole_data() {
            return [
                { tag: "narrowest rail", width: 240, whole: false },
                { tag: "default window's rail", width: 271, whole: true },
                { tag: "wide rail", width: 340, whole: true }
            ]
        }
        function test_audienceTextIsWhole(row) {
            setUp(null, row.width)
            showTab(0)
            const box = item("audienceBox")
            compare(box.displayText, "Choose an audience setting")
            const shown = box.contentItem
            // A cut text is what the box knows to show whole in its tooltip.
            verify(!shown.truncated || box.textCut, "cut, and no tooltip for it")
            if (row.whole)
                verify(!shown.truncated, "cut at " + row.width)
            const tip = findChild(box, "audienceBoxTip")
            verify(tip !== null)
            compare(tip.text, box.displayText)
        }

        // ---- Prepare and Save ----------------------------------------------------------

        function test_prepareAndSave_data() {
            return [
                { tag: "no audience", audience: 0, description: 10, privacy: 0, enabled: false },
                { tag: "5001 characters", audience: 1, description: 5001, privacy: 0, enabled: false },
                { tag: "5000 characters, private", audience: 1, description: 5000, privacy: 0, enabled: true,
                  sentPrivacy: "private", kids: false },
                { tag: "unlisted, made for kids", audience: 2, description: 0, privacy: 1, enabled: true,
                  sentPrivacy: "unlisted", kids: true },
                { tag: "public", audience: 1, description: 3, privacy: 2, enabled: true,
                  sentPrivacy: "public", kids: false }
            ]
        }
        function test_prepareAndSave(row) {
            setUp("Tavrel Test Channel", 340)
            showTab(0)
            item("titleEntry").text = "Friday build stream"
            item("descriptionArea").text = "d".repeat(row.description)
            choose("visibilityBox", row.privacy)
            choose("audienceBox", row.audience)
            compare(item("prepareButton").enabled, row.enabled)
            compare(item("saveButton").enabled, false) // no broadcast yet
            if (!row.enabled)
                return
            click("prepareButton")
            idle()
            const inserts = requestsTo("/liveBroadcasts", "POST")
            compare(inserts.length, 1, graph.service.status)
            compare(inserts[0].body.snippet.title, "Friday build stream")
            compare(inserts[0].body.snippet.description.length, row.description)
            compare(inserts[0].body.status.privacyStatus, row.sentPrivacy)
            compare(inserts[0].body.status.selfDeclaredMadeForKids, row.kids)
            // The same details saved to the broadcast just made.
            tryVerify(function () { return item("saveButton").enabled })
            item("titleEntry").text = "Saved title"
            click("saveButton")
            idle()
            const updates = requestsTo("/liveBroadcasts", "PUT")
            compare(updates.length, 1, graph.service.status)
            compare(updates[0].body.id, graph.service.broadcast.id)
            compare(updates[0].body.snippet.title, "Saved title")
            compare(updates[0].body.status.privacyStatus, row.sentPrivacy)
            compare(updates[0].body.status.selfDeclaredMadeForKids, row.kids)
        }

        // ---- Schedule --------------------------------------------------------------------

        function test_schedule_data() {
            return [
                { tag: "18:00 local", text: "2030-05-01 18:00", sent: "2030-05-01T17:00:00.000Z" },
                { tag: "month 13", text: "2030-13-01 10:00", sent: "" },
                { tag: "letters", text: "abc", sent: "" },
                { tag: "empty", text: "", sent: "" },
                { tag: "30 February", text: "2030-02-30 10:00", sent: "" },
                { tag: "31 April", text: "2030-04-31 10:00", sent: "" },
                { tag: "24:00", text: "2030-05-01 24:00", sent: "" }
            ]
        }
        function test_schedule(row) {
            setUp("Tavrel Test Channel", 340)
            showTab(0)
            fillDetails()
            item("scheduleEntry").text = row.text
            item("titleEntry").forceActiveFocus()
            click("prepareButton")
            if (row.sent === "") {
                verify(item("scheduleEntry").activeFocus)
                wait(200) // nothing to wait for: a request sent anyway would be in by now
                compare(requestsTo("/liveBroadcasts", "POST").length, 0)
                return
            }
            idle()
            const inserts = requestsTo("/liveBroadcasts", "POST")
            compare(inserts.length, 1, graph.service.status)
            compare(inserts[0].body.snippet.scheduledStartTime, row.sent)
        }

        function test_scheduleStartsTenMinutesAhead() {
            const before = Date.now()
            setUp(null, 340)
            const text = item("scheduleEntry").text
            verify(/^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(text), text)
            const when = new Date(text.replace(" ", "T")).getTime()
            verify(when > before + 540000 && when <= before + 600000 + 60000, text)
        }

        // ---- The whole flow ----------------------------------------------------------------

        function test_flow() {
            const id = kit.addBroadcast("Friday build stream", true)
            setUp("Tavrel Test Channel", 340)
            showTab(0)
            click("loadButton")
            idle()
            const index = graph.service.broadcasts.findIndex(function (b) { return b.id === id })
            verify(index >= 0)
            choose("broadcastBox", index)
            click("selectButton")
            idle()
            tryVerify(function () { return graph.service.prepared }, waitMs, graph.service.status)
            compare(graph.service.broadcast.id, id)

            startFeed()
            const audit = lastAudit("StartPublish")
            verify(audit)
            compare(audit.target, "youtube")
            compare(audit.verdict, "allow")
            compare(item("onAirLabel").text, "SENDING")
            compare(item("onAirBadge").color.a, 0)
            tryVerify(function () { return kit.recordedBytes() > 10000 }, waitMs, graph.publisher.status)

            kit.setStreamActive(true)
            verify(!item("previewButton").enabled)
            tryVerify(function () {
                if (!graph.service.busy && graph.service.health.streamStatus !== "active" && item("healthButton").enabled)
                    click("healthButton")
                return graph.service.health.streamStatus === "active"
            }, waitMs)
            compare(item("ingestLine").text, "Ingest: active")
            compare(item("healthLine").text, "Health: good")
            idle()
            click("previewButton")
            idle()
            const testing = requestsTo("/liveBroadcasts/transition", "POST")
            compare(testing.length, 1, graph.service.status)
            compare(testing[0].query.broadcastStatus, "testing")
            compare(kit.lifeCycleOf(id), "testing")

            click("goLiveButton")
            const dialog = item("confirmDialog")
            tryVerify(function () { return dialog.opened })
            compare(dialog.title, "Go live on YouTube?")
            compare(dialog.body, "Friday build stream")
            dialog.accept()
            idle()
            compare(kit.lifeCycleOf(id), "live")
            compare(item("onAirLabel").text, "LIVE")
            compare(item("onAirBadge").color, Theme.youtube)
            compare(item("stateLine").text, "Visibility: unlisted  |  State: live")
            verify(/^\d+ video packets  \|  \d+\.\d MB video sent$/.test(item("trafficLine").text),
                   item("trafficLine").text)

            click("completeButton")
            tryVerify(function () { return dialog.opened })
            compare(dialog.title, "Complete this broadcast?")
            dialog.accept()
            idle()
            compare(kit.lifeCycleOf(id), "complete")
            tryVerify(function () { return !graph.publisher.publishing }, waitMs)
            verify(!item("onAirBadge").visible)
            const transitions = requestsTo("/liveBroadcasts/transition", "POST").map(function (r) {
                return r.query.broadcastStatus })
            compare(transitions, ["testing", "live", "complete"])
            compare(kit.violations(), [])
        }

        // A short rail: the page ends `shown` pixels below the top of the
        // named control, and a person clicks the part they see, near the
        // page's lower edge.
        function clickShownPart(name, shown) {
            const control = item(name)
            let view = control.parent
            while (view && view.flickableDirection === undefined)
                view = view.parent
            verify(view, name + " is on no scrolling page")
            view.contentY = 0
            tryVerify(function () {
                const off = view.height - (control.mapToItem(view.contentItem, 0, 0).y + shown)
                if (Math.abs(off) < 1)
                    return true
                panel.height -= off
                return false
            }, 5000, "the page does not end below " + name)
            for (let p = control.parent; p && p !== panel; p = p.parent)
                waitForItemPolished(p)
            waitForRendering(panel)
            verify(control.enabled, name + " is disabled")
            mouseClick(view, control.mapToItem(view, control.width / 2, 0).x, view.height - 4)
            return view
        }

        function test_shownPartOfAControlAtThePageEdgeTakesClicks() {
            const id = kit.addBroadcast("Friday build stream", true)
            setUp("Tavrel Test Channel", 340)
            showTab(0)
            click("loadButton")
            idle()
            choose("broadcastBox", graph.service.broadcasts.findIndex(function (b) { return b.id === id }))
            clickShownPart("selectButton", 14)
            idle()
            tryVerify(function () { return graph.service.prepared }, waitMs, graph.service.status)

            panel.height = 860
            kit.feedFrames(graph.encoder, true)
            showTab(1)
            const view = clickShownPart("sendButton", 14)
            tryVerify(function () { return graph.publisher.publishing }, waitMs, graph.publisher.status)
            compare(lastAudit("StartPublish").target, "youtube")
            // The wheel turned over the same strip scrolls the page.
            mouseWheel(view, view.width / 2, view.height - 4, 0, -120)
            tryVerify(function () { return view.contentY > 0 }, 5000)
        }

        function test_cancelSendsNothing() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            showTab(1)
            click("completeButton")
            const dialog = item("confirmDialog")
            tryVerify(function () { return dialog.opened })
            dialog.reject()
            wait(200) // nothing to wait for: a request sent anyway would be in by now
            compare(requestsTo("/liveBroadcasts/transition", "POST").length, 0)
        }

        // ---- Audio ------------------------------------------------------------------------

        function test_audio() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            showTab(1)
            graph.publisher.microphoneEnabled = false
            graph.publisher.desktopAudioEnabled = false
            verify(!item("microphoneBox").enabled)
            click("microphoneSwitch")
            verify(graph.publisher.microphoneEnabled)
            verify(item("microphoneBox").enabled)
            click("desktopAudioSwitch")
            verify(graph.publisher.desktopAudioEnabled)
            click("desktopAudioSwitch")
            verify(!graph.publisher.desktopAudioEnabled)
            const box = item("microphoneBox")
            compare(box.displayText, graph.publisher.microphones[0].name) // the default device
            // The last device that is not the hostile test source.
            const list = graph.publisher.microphones
            let last = list.length - 1
            while (last > 0 && list[last].name === kit.hostile)
                --last
            choose("microphoneBox", last)
            const chosen = graph.publisher.microphones[last]
            compare(graph.publisher.microphoneId, chosen.id)
            compare(box.displayText, chosen.name)
            // The feed captures the chosen microphone; the choice stays shown.
            startFeed()
            verify(!item("microphoneSwitch").enabled)
            verify(!box.enabled)
            // Packets and peaks announce changes all along.
            tryVerify(function () { return graph.publisher.packetsSent > 30 }, waitMs, graph.publisher.status)
            verify(graph.publisher.publishing, graph.publisher.status)
            compare(box.displayText, chosen.name)
            compare(graph.publisher.microphoneId, chosen.id)
        }

        // The peak bar shows the level and nothing at silence: its track is
        // dark, its fill as long as the level.
        function test_peakBar_data() {
            return [
                { tag: "silence", value: 0 },
                { tag: "half", value: 0.5 },
                { tag: "full", value: 1 }
            ]
        }
        function test_peakBar(row) {
            setUp(null, 340)
            showTab(1)
            const bar = item("peakBar")
            bar.value = row.value
            waitForItemPolished(bar)
            verify(bar.background.color.hslLightness < 0.25, "track " + bar.background.color)
            const fill = item("peakFill")
            compare(fill.visible, row.value > 0)
            if (row.value > 0)
                fuzzyCompare(fill.width, bar.availableWidth * row.value, 1)
        }

        // A switch that is on looks on: its track lit in the accent, brighter
        // than the dark track of one that is off.
        function test_audioSwitchShowsState_data() {
            return [
                { tag: "microphone", name: "microphoneSwitch", property: "microphoneEnabled" },
                { tag: "desktop audio", name: "desktopAudioSwitch", property: "desktopAudioEnabled" }
            ]
        }
        function test_audioSwitchShowsState(row) {
            setUp(null, 340)
            showTab(1)
            const control = item(row.name)
            graph.publisher[row.property] = false
            const off = Qt.color(control.indicator.color)
            graph.publisher[row.property] = true
            verify(control.checked)
            const on = Qt.color(control.indicator.color)
            compare(on, Theme.youtube)
            verify(on.hslLightness > off.hslLightness, "on " + on + ", off " + off)
            verify(off.hslLightness < 0.25, "off " + off)
        }

        // ---- Health issues ------------------------------------------------------------------

        function test_healthIssues() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            kit.setConfigurationIssues([
                { type: "bitrateLow", severity: "warning", reason: "Low bitrate", description: "Raise the bitrate." },
                { type: "gopSizeLong", severity: "info", reason: "Long keyframe interval" },
                { type: "other", severity: "info" }
            ])
            showTab(1)
            click("healthButton")
            idle()
            const lines = item("issueLines")
            compare(lines.count, 3)
            compare(lines.itemAt(0).text, "Raise the bitrate.")
            compare(lines.itemAt(1).text, "Long keyframe interval")
            compare(lines.itemAt(2).text, "")
            compare(lines.itemAt(0).color, Theme.youtubeIssue)
        }

        // ---- Chat --------------------------------------------------------------------------

        function test_chat() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            showTab(2)
            compare(item("chatCounter").text, "0 / 200 characters")
            click("chatButton")
            tryVerify(function () { return graph.service.chatConnected }, waitMs, graph.service.status)
            compare(item("chatButton").text, "Disconnect chat")
            // Spaces send nothing.
            typeInto("chatEntry", "   ")
            verify(!item("chatSendButton").enabled)
            keyClick(Qt.Key_Return)
            wait(200) // nothing to wait for: a request sent anyway would be in by now
            compare(requestsTo("/liveChat/messages", "POST").length, 0)
            compare(item("chatCounter").text, "3 / 200 characters")
            // Sent: cleared on chatSent.
            typeInto("chatEntry", "hello chat")
            keyClick(Qt.Key_Return)
            tryCompare(item("chatEntry"), "text", "", waitMs)
            const sent = requestsTo("/liveChat/messages", "POST")
            compare(sent.length, 1)
            compare(sent[0].body.snippet.textMessageDetails.messageText, "hello chat")
            // Refused (no broadcast any more): the text stays.
            click("chatButton")
            graph.service.clearSelection()
            typeInto("chatEntry", "still here")
            keyClick(Qt.Key_Return)
            wait(300) // nothing to wait for: a refused message leaves the entry as it is
            compare(item("chatEntry").text, "still here")
            compare(requestsTo("/liveChat/messages", "POST").length, 1)
        }

        // The Follow box is dark with a check that stands out on it, not the
        // style's white square.
        function test_followBoxLooksThemed() {
            setUp(null, 340)
            showTab(2)
            const box = item("followBox")
            verify(box.checked)
            const ground = Qt.color(box.indicator.color)
            const mark = Qt.color(box.palette.text)
            verify(ground.hslLightness < 0.25, "box " + ground)
            verify(mark.hslLightness > ground.hslLightness + 0.2, "check " + mark + " on " + ground)
        }

        function test_followOffKeepsTheTop() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            const id = graph.service.broadcast.id
            showTab(2)
            for (let i = 0; i < 60; ++i)
                kit.pushChat(id, "viewer" + i, "message number " + i + " with some words to wrap the line")
            const list = item("chatList")
            // Follow goes off the moment the view has taken the burst in,
            // before it has moved for it.
            const followOff = function () {
                if (list.view.count === 60)
                    panel.followChat = false
            }
            list.view.countChanged.connect(followOff)
            click("chatButton")
            tryCompare(list.view, "count", 60, waitMs)
            list.view.countChanged.disconnect(followOff)
            verify(!panel.followChat)
            verify(!item("followBox").checked)
            // The view stays where the operator was: at the first message.
            waitForRendering(panel)
            compare(list.view.indexAt(10, list.view.contentY + 2), 0)
            // Reading back from message 10.
            list.view.positionViewAtIndex(10, ListView.Beginning)
            waitForRendering(panel)
            const top = list.view.contentY
            const topIndex = list.view.indexAt(10, top + 2)
            compare(topIndex, 10)
            for (let i = 60; i < 70; ++i)
                kit.pushChat(id, "viewer" + i, "later message " + i)
            tryCompare(list, "count", 70, 20000)
            waitForRendering(panel)
            compare(list.view.contentY, top)
            compare(list.view.indexAt(10, list.view.contentY + 2), topIndex)
            // Follow on again: the next message brings the view to the end.
            click("followBox")
            verify(panel.followChat)
            kit.pushChat(id, "viewer70", "the newest message")
            tryCompare(list, "count", 71, 20000)
            tryVerify(function () { return list.view.atYEnd }, 5000)
        }

        // ---- Sign out ------------------------------------------------------------------------

        function test_signOut_data() {
            return [{ tag: "feeding", feed: true }, { tag: "no feed", feed: false }]
        }
        function test_signOut(row) {
            setUp("Tavrel Test Channel", 340)
            if (row.feed) {
                prepare()
                startFeed()
            }
            const order = []
            const onPublisher = function () { order.push("stopped") }
            const onAuth = function () { if (!graph.auth.signedIn && order.indexOf("signed out") < 0) order.push("signed out") }
            graph.publisher.stopped.connect(onPublisher)
            graph.auth.authChanged.connect(onAuth)
            click("signInButton")
            tryVerify(function () { return order.indexOf("signed out") >= 0 }, waitMs)
            compare(order, row.feed ? ["stopped", "signed out"] : ["signed out"])
            verify(!graph.publisher.publishing)
            compare(item("signInButton").text, "Connect")
            compare(item("youtubeTitle").text, "YouTube studio")
            graph.publisher.stopped.disconnect(onPublisher)
            graph.auth.authChanged.disconnect(onAuth)
        }

        // ---- Hostile texts ---------------------------------------------------------------------

        function test_hostileTexts() {
            const hostile = kit.hostile
            kit.addBroadcast(hostile)
            setUp(hostile, 240)
            compare(item("youtubeTitle").text, hostile)
            prepare(hostile)
            const id = graph.service.broadcast.id
            showTab(0)
            click("loadButton")
            idle()
            for (const name of ["broadcastBox", "visibilityBox", "audienceBox"]) {
                const box = item(name)
                reveal(box)
                box.popup.open()
                tryVerify(function () { return box.popup.opened })
                waitForRendering(box.popup.contentItem)
                box.popup.close()
            }
            compare(item("broadcastBox").displayText, hostile)
            kit.setConfigurationIssues([{ reason: hostile, description: hostile }])
            showTab(1)
            compare(item("broadcastHeading").text, hostile)
            graph.publisher.microphoneEnabled = true
            const mics = item("microphoneBox")
            reveal(mics)
            mics.popup.open()
            tryVerify(function () { return mics.popup.opened })
            if (kit.hostileSourceLoaded)
                verify(graph.publisher.microphones.some(function (m) { return m.name === hostile }),
                       JSON.stringify(graph.publisher.microphones))
            waitForRendering(mics.popup.contentItem)
            mics.popup.close()
            click("healthButton")
            idle()
            compare(item("issueLines").itemAt(0).text, hostile)
            kit.pushChat(id, hostile, hostile)
            showTab(2)
            click("chatButton")
            tryCompare(item("chatList"), "count", 1, waitMs)
            // The row is made at the list's next layout, after the count.
            tryVerify(function () { return item("chatList").view.itemAtIndex(0) !== null }, waitMs)
            compare(item("chatList").view.itemAtIndex(0).text, hostile + ": " + hostile)
            wait(500) // nothing to wait for: a fetch of an address in the texts would be in by now
            compare(kit.trapHits(), 0)
        }

        // ---- Links and names ---------------------------------------------------------------------

        function test_links() {
            setUp("Tavrel Test Channel", 340)
            compare(item("peakBar").Accessible.name, "Audio peak level")
            click("studioButton")
            prepare()
            showTab(1)
            const watch = graph.service.broadcast.watchUrl
            verify(watch.indexOf("https://www.youtube.com/") === 0, watch)
            click("openBroadcastButton")
            compare(kit.openedUrls(), ["https://studio.youtube.com/", watch])
        }

        function test_linkRefuses_data() {
            return [
                { tag: "file", url: "file:///etc/passwd" },
                { tag: "http", url: "http://www.youtube.com/watch?v=x" },
                { tag: "other host", url: "https://www.youtube.com.example.net/watch" },
                { tag: "user info", url: "https://www.youtube.com@evil.example/" },
                { tag: "javascript", url: "javascript:alert(1)" }
            ]
        }
        function test_linkRefuses(row) {
            setUp(null, 340)
            const button = item("openBroadcastButton")
            button.url = row.url
            ignoreWarning("Not opening a link outside the allowed web pages")
            button.clicked()
            compare(kit.openedUrls(), [])
        }

        // ---- The badge ---------------------------------------------------------------------------

        function test_badgePulses() {
            setUp("Tavrel Test Channel", 340)
            prepare()
            startFeed()
            const dot = item("onAirDot")
            let low = 1
            tryVerify(function () { low = Math.min(low, dot.opacity); return low < 0.4 }, 5000,
                      "the dot never faded")
            verify(low < 0.4, "lowest opacity " + low)
            compare(item("onAirBadge").border.color, Theme.youtube)
        }
    }
}
