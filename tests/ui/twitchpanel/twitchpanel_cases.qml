import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Tavrel.App
import Tavrel.Backend

// The Twitch panel with the real backend objects on the Twitch stand-in and
// nginx (see tst_twitchpanel.cpp for `kit`), at the rail's two widths.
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
        name: "TwitchPanel"
        when: windowShown
        width: 800
        height: 900

        readonly property var allScopes: ["channel:read:stream_key", "user:read:chat", "user:write:chat", "user:bot",
            "channel:manage:broadcast", "clips:edit", "channel:manage:raids", "moderator:manage:chat_settings",
            "moderator:manage:announcements", "channel:manage:polls", "channel:manage:predictions"]
        readonly property var gatedScopes: ["channel:manage:broadcast", "clips:edit", "channel:manage:raids",
            "moderator:manage:chat_settings", "moderator:manage:announcements", "channel:manage:polls",
            "channel:manage:predictions"]
        readonly property var widths: [240, 340]
        // How long a wait for a peer, the encoder or a feed may last before
        // it fails, naming what the program said. Each wait ends as soon as
        // what it waits for is there; the bound only keeps a broken run from
        // hanging. With four tests on two busy cores, the first feed of a
        // run was still starting after 15 s.
        readonly property int waitMs: 60000

        property var graph: null
        property var panel: null

        Component {
            id: graphComponent
            Item {
                readonly property alias auth: authObject
                readonly property alias encoder: encoderObject
                readonly property alias publisher: publisherObject
                readonly property alias chat: chatObject
                readonly property alias channel: channelObject
                readonly property alias governor: governorObject
                TwitchAuth {
                    id: authObject
                }
                StreamEncoder {
                    id: encoderObject
                }
                TwitchPublish {
                    id: publisherObject
                    auth: authObject
                    encoder: encoderObject
                }
                TwitchChat {
                    id: chatObject
                    auth: authObject
                    governor: governorObject
                }
                TwitchChannel {
                    id: channelObject
                    auth: authObject
                    governor: governorObject
                }
                Governor {
                    id: governorObject
                    liveEncoder: encoderObject
                    twitchAuth: authObject
                    twitchPublish: publisherObject
                    twitchChat: chatObject
                    twitchChannel: channelObject
                }
            }
        }

        Component {
            id: panelComponent
            TwitchPanel {
                height: 860
            }
        }

        // ---- Fixture --------------------------------------------------------------

        // A panel on a fresh graph; `scopes` null for signed out.
        function setUp(scopes, width, login, displayName) {
            kit.setBrowserFollows(true)
            kit.setEchoSentMessages(true)
            kit.resetChannel()
            if (scopes === null)
                kit.clearSignIn()
            else
                verify(kit.storeSignIn(scopes, login || "tavrelcaster", displayName || "TavrelCaster"))
            graph = createTemporaryObject(graphComponent, host)
            verify(graph)
            panel = createTemporaryObject(panelComponent, host, {
                                              auth: graph.auth, publisher: graph.publisher, chat: graph.chat,
                                              channel: graph.channel, governor: graph.governor,
                                              width: width || 340
                                          })
            verify(panel)
            if (scopes !== null) {
                tryVerify(function () { return graph.channel.status === "Channel refreshed" }, waitMs)
                tryVerify(function () { return !graph.channel.busy }, waitMs)
            }
            kit.clearRequests()
        }

        function cleanup() {
            kit.feedFrames(null, false)
            if (graph) {
                graph.publisher.stop()
                graph.chat.disconnectChat()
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
            item("twitchSections").currentIndex = index
            // Laid out and drawn before anything is clicked on it.
            waitForRendering(panel)
        }
        // Scrolls the page that holds `control` until it is in view, and
        // waits until the page stands still: a moving page takes a press
        // for itself.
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
            // A flow places its buttons when it is polished: never click
            // where a button is about to be.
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
            keySequenceText(text)
        }
        // Types like a keyboard does, one character at a time.
        function keySequenceText(text) {
            for (const ch of text)
                keyClick(ch)
        }
        function requestsTo(path, method) {
            return kit.requests(path).filter(function (r) { return !method || r.method === method })
        }
        // Waits for `count` requests to the path; a failure tells what the
        // channel service and the governor said instead.
        function waitForRequests(path, method, count) {
            const enough = function () { return requestsTo(path, method).length >= (count || 1) }
            for (let waited = 0; waited < waitMs && !enough(); waited += 50)
                wait(50)
            if (!enough())
                fail("no " + method + " " + path + "; channel: " + graph.channel.status + "; audit: "
                     + JSON.stringify(graph.governor.audit.slice(0, 2)))
        }
        function lastAudit(type) {
            const lines = kit.auditLines(graph.governor.auditPath).filter(function (l) { return l.type === type })
            return lines.length ? lines[lines.length - 1] : null
        }
        // Every visible item that sticks out past the panel's right edge.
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

        // ---- Sign-in states ------------------------------------------------------

        function test_signInStates_data() {
            const rows = []
            for (const w of widths) {
                rows.push({ tag: "signed out @" + w, scopes: null, width: w })
                for (const s of gatedScopes)
                    rows.push({ tag: s + " alone @" + w, scopes: [s], width: w })
                rows.push({ tag: "all @" + w, scopes: allScopes, width: w })
            }
            return rows
        }

        function test_signInStates(row) {
            setUp(row.scopes, row.width)
            const signedIn = row.scopes !== null
            const granted = function (s) { return signedIn && row.scopes.indexOf(s) >= 0 }
            compare(graph.auth.signedIn, signedIn)
            compare(item("twitchTitle").text, signedIn ? "TavrelCaster" : "Twitch studio")
            compare(Qt.colorEqual(item("twitchDot").color, signedIn ? Theme.neon : Theme.dim), true)
            compare(item("signInButton").text, signedIn ? "Sign out" : "Connect")

            // Entries that gate buttons hold text, so only sign-in and scope decide.
            showTab(1)
            item("titleEntry").text = "Tonight: speedrun"
            item("searchEntry").text = "Fort"
            showTab(2)
            item("announcementEntry").text = "Welcome!"
            item("raidEntry").text = "quietharbor"
            showTab(3)
            item("questionEntry").text = "Which map?"
            showTab(0)
            item("chatEntry").text = "hello"

            const expected = {
                publishButton: signedIn, chatButton: signedIn, refreshButton: signedIn, chatEntry: signedIn,
                sendButton: signedIn, clearViewButton: true, followBox: true,
                searchButton: signedIn, channelLink: signedIn, dashboardLink: signedIn, inspectorLink: true,
                saveChannelButton: granted("channel:manage:broadcast"),
                markerButton: granted("channel:manage:broadcast"), clipButton: granted("clips:edit"),
                mode_slow_mode: granted("moderator:manage:chat_settings"),
                mode_unique_chat_mode: granted("moderator:manage:chat_settings"),
                announceButton: granted("moderator:manage:announcements"),
                reviewRaidButton: granted("channel:manage:raids"), cancelRaidButton: granted("channel:manage:raids"),
                checkSessionButton: signedIn, loadActivityButton: signedIn,
                startVoteButton: granted("channel:manage:polls")
            }
            for (const name in expected)
                compare(item(name).enabled, expected[name], name)
            showTab(1)
            compare(item("broadcastScopeNote").visible, signedIn && !granted("channel:manage:broadcast"))
            showTab(2)
            compare(item("chatScopeNote").visible, signedIn && !granted("moderator:manage:chat_settings"))
            compare(item("permissionsText").text, signedIn ? row.scopes.join("\n") : "Sign in to see granted permissions.")

            for (let tab = 0; tab < 4; ++tab) {
                showTab(tab)
                compare(overflowing(panel), [], "tab " + tab)
            }
            // The section labels are whole in the narrowest rail too.
            for (const name of ["chatSection", "streamSection", "toolsSection", "audienceSection"])
                compare(item(name).contentItem.truncated, false, name)
        }

        // A panel made while the channel is not yet linked to its sign-in,
        // which is already signed in (as when the window is built around a
        // sign-in loaded from the token file): once linked, the pages grant
        // what the sign-in holds; unlinked again, nothing.
        function test_permissionsFollowTheLink() {
            setUp(allScopes)
            graph.channel.auth = null
            panel = createTemporaryObject(panelComponent, host, {
                                              auth: graph.auth, publisher: graph.publisher, chat: graph.chat,
                                              channel: graph.channel, governor: graph.governor,
                                              width: 340
                                          })
            verify(panel)
            showTab(1)
            item("titleEntry").text = "Tonight: speedrun"
            compare(item("saveChannelButton").enabled, false)
            compare(item("broadcastScopeNote").visible, true)

            graph.channel.auth = graph.auth
            tryCompare(item("saveChannelButton"), "enabled", true, waitMs)
            compare(item("broadcastScopeNote").visible, false)
            showTab(2)
            compare(item("chatScopeNote").visible, false)
            tryCompare(item("mode_slow_mode"), "enabled", true, waitMs)
            compare(item("clipButton").enabled, true)

            graph.channel.auth = null
            compare(item("chatScopeNote").visible, true)
            compare(item("clipButton").enabled, false)
        }

        // ---- Connect, cancel, sign out ----------------------------------------------

        function test_connectThroughTheBrowser() {
            setUp(null, 340)
            kit.clearOpened()
            click("signInButton")
            tryVerify(function () { return graph.auth.signedIn }, waitMs)
            verify(kit.openedUrls()[0].startsWith(kit.standInUrl + "/oauth2/authorize?"))
            compare(item("signInButton").text, "Sign out")
            compare(item("twitchTitle").text, graph.auth.displayName)
            compare(graph.auth.login, "tavrelcaster")
            tryVerify(function () { return item("publishButton").enabled })
        }

        function test_cancelSignIn() {
            setUp(null, 340)
            kit.setBrowserFollows(false)
            click("signInButton")
            tryCompare(item("signInButton"), "text", "Cancel", waitMs)
            verify(graph.auth.busy)
            click("signInButton")
            tryCompare(item("signInButton"), "text", "Connect", waitMs)
            verify(!graph.auth.busy)
            verify(!graph.auth.signedIn)
        }

        function test_signOutWhilePublishingAndChatting() {
            setUp(allScopes, 340)
            kit.feedFrames(graph.encoder, true)
            click("chatButton")
            tryVerify(function () { return graph.chat.connected }, waitMs)
            compare(item("chatButton").text, "Disconnect chat")
            click("publishButton")
            const audit = lastAudit("StartPublish")
            verify(audit)
            compare(audit.target, "twitch")
            compare(audit.verdict, "allow")
            verify(graph.publisher.publishing)
            compare(item("publishButton").text, "Stop broadcast")
            verify(!item("testModeBox").enabled)
            tryVerify(function () { return graph.publisher.status.startsWith("Live on Twitch via") }, waitMs)

            const order = []
            const record = function (what) { if (order.indexOf(what) < 0) order.push(what) }
            const onPublisher = function () { if (!graph.publisher.publishing) record("stopped") }
            const onChat = function () { if (!graph.chat.connected) record("chat closed") }
            const onAuth = function () { if (!graph.auth.signedIn) record("signed out") }
            graph.publisher.stateChanged.connect(onPublisher)
            graph.chat.stateChanged.connect(onChat)
            graph.auth.authChanged.connect(onAuth)
            click("signInButton")
            compare(order, ["stopped", "chat closed", "signed out"])
            compare(item("signInButton").text, "Connect")
            verify(!kit.tokenFileExists())
            tryVerify(function () { return kit.ingestLog().indexOf("PUBLISH \"app\"") >= 0 }, waitMs)
            tryVerify(function () { return kit.closeCodes().indexOf(1000) >= 0 }, waitMs)
            graph.publisher.stateChanged.disconnect(onPublisher)
            graph.chat.stateChanged.disconnect(onChat)
            graph.auth.authChanged.disconnect(onAuth)
        }

        function test_testModeSendsBandwidthTest() {
            setUp(allScopes, 340)
            kit.feedFrames(graph.encoder, true)
            const before = kit.ingestLog().split("\n").length
            mouseClick(item("testModeBox"))
            verify(graph.publisher.testMode)
            compare(item("publishButton").text, "Start test stream")
            click("publishButton")
            compare(item("publishButton").text, "Stop broadcast")
            tryVerify(function () { return graph.publisher.status.startsWith("Test stream reaching Twitch") }, waitMs)
            click("publishButton")
            compare(lastAudit("StopPublish").verdict, "allow")
            tryVerify(function () { return kit.ingestLog().split("\n").length > before }, waitMs)
            const lines = kit.ingestLog().trim().split("\n")
            verify(lines[lines.length - 1].indexOf("\"bandwidthtest=true\"") >= 0, lines[lines.length - 1])
            compare(item("publishButton").text, "Start test stream")
            verify(item("testModeBox").enabled)
        }

        function test_refusedStreamKey() {
            setUp(allScopes, 340)
            kit.scriptJson("/helix/streams/key", 403,
                           { error: "Forbidden", status: 403, message: "User does not have an eligible stream key" })
            click("publishButton")
            tryVerify(function () { return !graph.publisher.publishing }, waitMs)
            compare(item("publishButton").text, "Go live")
            compare(item("publisherStatus").text, "Failed to fetch stream key: User does not have an eligible stream key")
        }

        // ---- Chat -------------------------------------------------------------------

        function connectChat() {
            click("chatButton")
            tryVerify(function () { return graph.chat.connected }, waitMs)
        }

        // The chat's status has a line of its own, whole at the rail's
        // widths: beside Follow and Clear view it was cut to "Twitch chat ...".
        function test_chatStatusIsWhole_data() {
            return widths.map(function (w) { return { tag: "@" + w, width: w } })
        }

        function test_chatStatusIsWhole(row) {
            setUp(allScopes, row.width)
            const status = item("chatStatus")
            const check = function (start) {
                waitForRendering(panel)
                verify(status.text.startsWith(start), status.text)
                verify(!status.truncated, status.text)
                verify(status.implicitWidth <= status.width || status.lineCount > 1, status.text)
                const at = status.mapToItem(panel, 0, 0)
                verify(at.x >= 0 && at.x + status.width <= panel.width + 0.5, at.x + "+" + status.width)
                for (const name of ["followBox", "clearViewButton"]) {
                    const other = item(name)
                    const o = other.mapToItem(panel, 0, 0)
                    verify(o.y >= at.y + status.height || o.y + other.height <= at.y,
                           name + " is beside the status")
                }
            }
            check("Twitch chat disconnected")
            connectChat()
            check("Twitch chat live (#tavrelcaster)")
        }

        // The voting window's number box is dark like the entries around it.
        function test_votingWindowBoxInTheme() {
            setUp(allScopes, 340)
            showTab(3)
            const box = item("durationBox")
            verify(Qt.colorEqual(box.background.color, Theme.void_), "background " + box.background.color)
            verify(Qt.color(box.contentItem.color).hslLightness > 0.5, "number " + box.contentItem.color)
            for (const stepper of [box.up.indicator, box.down.indicator])
                verify(Qt.color(stepper.color).hslLightness < 0.3, "stepper " + stepper.color)
        }

        function test_chatEntry() {
            setUp(allScopes, 340)
            compare(item("chatCounter").text, "0 / 500 characters")
            connectChat()
            // Spaces send nothing.
            typeInto("chatEntry", "   ")
            keyClick(Qt.Key_Return)
            verify(!item("sendButton").enabled)
            wait(200) // nothing to wait for: a request sent anyway would be in by now
            compare(requestsTo("/helix/chat/messages").length, 0)
            // Text as typed; the entry clears once the message went out.
            typeInto("chatEntry", " gg all ")
            compare(item("chatCounter").text, "8 / 500 characters")
            keyClick(Qt.Key_Return)
            tryCompare(item("chatEntry"), "text", "", waitMs)
            compare(requestsTo("/helix/chat/messages")[0].body.message, "gg all")
            // A refused message stays in the entry.
            kit.scriptJson("/helix/chat/messages", 400, { error: "Bad Request", status: 400, message: "Refused" })
            typeInto("chatEntry", "second")
            click("sendButton")
            tryVerify(function () { return requestsTo("/helix/chat/messages").length === 2 }, waitMs)
            tryVerify(function () { return graph.chat.status.indexOf("Send chat failed") === 0 }, waitMs,
                      "the refusal was not taken in")
            compare(item("chatEntry").text, "second")
            // A paste is cut to 500 characters.
            kit.setClipboard("x".repeat(600))
            typeInto("chatEntry", "")
            keySequence(StandardKey.Paste)
            compare(item("chatEntry").length, 500)
            compare(item("chatCounter").text, "500 / 500 characters")
        }

        function topLine(list) {
            const view = list.view
            const top = view.itemAt(8, view.contentY + 1)
            return top ? top.text : ""
        }

        // The test-mode and Follow boxes are dark with a check that stands
        // out on them, not the style's white squares.
        function test_boxesLookThemed_data() {
            return [
                { tag: "Test (not public)", name: "testModeBox", tab: 0 },
                { tag: "Follow", name: "followBox", tab: 0 }
            ]
        }

        function test_boxesLookThemed(row) {
            setUp(null, 340)
            showTab(row.tab)
            const box = item(row.name)
            const ground = Qt.color(box.indicator.color)
            const mark = Qt.color(box.palette.text)
            verify(ground.hslLightness < 0.25, "box " + ground)
            verify(mark.hslLightness > ground.hslLightness + 0.2, "check " + mark + " on " + ground)
        }

        function test_followOffKeepsTheList() {
            setUp(allScopes, 340)
            connectChat()
            for (let i = 0; i < 60; ++i)
                kit.pushChat("viewer", "message " + i)
            const list = item("chatList")
            tryCompare(list, "count", 60, waitMs)
            mouseClick(item("followBox"))
            verify(!panel.followChat)
            list.view.positionViewAtIndex(20, ListView.Beginning)
            waitForRendering(list)
            const top = topLine(list)
            verify(top !== "" && top.indexOf("message 59") < 0, top)
            for (let i = 60; i < 65; ++i)
                kit.pushChat("viewer", "message " + i)
            tryCompare(list, "count", 65, waitMs)
            waitForRendering(list)
            compare(topLine(list), top)
            // Past the service's 200: the oldest leave the front.
            for (let i = 65; i < 201; ++i)
                kit.pushChat("viewer", "message " + i)
            tryVerify(function () { return graph.chat.messages.length === 200
                                    && graph.chat.messages[199].text === "message 200" }, waitMs)
            waitForRendering(list)
            compare(list.count, 200)
            compare(topLine(list), top)
        }

        // ---- Channel requests -----------------------------------------------------

        function test_channelRequests_data() {
            return [
                { tag: "title without a category", tab: 1, entries: { titleEntry: "New title" }, control: "saveChannelButton",
                  path: "/helix/channels", method: "PATCH", body: { title: "New title" }, absent: "game_id" },
                { tag: "marker", tab: 2, live: true, entries: { markerEntry: " cool moment " }, control: "markerButton",
                  path: "/helix/streams/markers", method: "POST", body: { description: " cool moment " } },
                { tag: "clip", tab: 2, control: "clipButton", path: "/helix/clips", method: "POST", body: {} },
                { tag: "slow mode on", tab: 2, control: "mode_slow_mode", path: "/helix/chat/settings", method: "PATCH",
                  body: { slow_mode: true } },
                { tag: "followers only off", tab: 2, control: "mode_follower_mode", path: "/helix/chat/settings",
                  method: "PATCH", body: { follower_mode: false } },
                { tag: "announcement", tab: 2, entries: { announcementEntry: " hi all " }, control: "announceButton",
                  path: "/helix/chat/announcements", method: "POST", body: { message: "hi all" } },
                { tag: "cancel raid", tab: 2, control: "cancelRaidButton", path: "/helix/raids", method: "DELETE",
                  body: null }
            ]
        }

        function test_channelRequests(row) {
            setUp(allScopes, 340)
            if (row.live) {
                kit.setLive(true)
                click("refreshButton")
                tryVerify(function () { return !graph.channel.busy && Object.keys(graph.channel.stream).length > 0 },
                          waitMs)
            }
            showTab(row.tab)
            for (const name in row.entries || {})
                item(name).text = row.entries[name]
            kit.clearRequests()
            click(row.control)
            waitForRequests(row.path, row.method)
            const sent = requestsTo(row.path, row.method)[0]
            if (row.body !== null) {
                for (const key in row.body)
                    compare(sent.body[key], row.body[key], key)
            }
            if (row.absent)
                verify(!(row.absent in sent.body), row.absent + " was sent")
            tryVerify(function () { return !graph.channel.busy }, waitMs)
            compare(kit.violations(), [])
        }

        function test_categoryChoiceIsKept() {
            setUp(allScopes, 340)
            showTab(1)
            const box = item("categoryBox")
            compare(box.displayText, "Keep current category")
            item("searchEntry").text = "Fort"
            click("searchButton")
            tryCompare(box, "count", 1, waitMs)
            // Filling the box chooses nothing.
            compare(panel.selectedGame, "")
            compare(box.displayText, "Keep current category")
            reveal(box)
            box.popup.open()
            tryVerify(function () { return box.popup.opened })
            tryVerify(function () { return box.popup.contentItem.itemAtIndex(0) !== null })
            mouseClick(box.popup.contentItem.itemAtIndex(0))
            compare(panel.selectedGame, "700131")
            compare(box.displayText, "Fortress Builders")
            // A second search keeps the choice, though the box no longer holds it.
            item("searchEntry").text = "Science"
            click("searchButton")
            tryVerify(function () { return box.count === 1 && graph.channel.categories[0].id === "700114" }, waitMs)
            compare(panel.selectedGame, "700131")
            compare(box.displayText, "Keep current category")
            item("titleEntry").text = "Title"
            kit.clearRequests()
            click("saveChannelButton")
            tryVerify(function () { return requestsTo("/helix/channels", "PATCH").length === 1 }, waitMs)
            compare(requestsTo("/helix/channels", "PATCH")[0].body.game_id, "700131")
        }

        function test_switchRevertsAfterRefusal() {
            setUp(allScopes, 340)
            showTab(2)
            const slow = item("mode_slow_mode")
            verify(!slow.checked)
            kit.scriptJson("/helix/chat/settings", 403, { error: "Forbidden", status: 403, message: "Not a moderator" })
            reveal(slow)
            mouseClick(slow)
            tryVerify(function () { return requestsTo("/helix/chat/settings", "PATCH").length === 1 }, waitMs)
            tryVerify(function () { return !graph.channel.busy }, waitMs)
            verify(!slow.checked)
            verify(graph.channel.status.indexOf("Not a moderator") >= 0, graph.channel.status)
        }

        function test_raidLoginIsTrimmed() {
            setUp(allScopes, 340)
            showTab(2)
            item("raidEntry").text = "  quietharbor  "
            click("reviewRaidButton")
            const dialog = item("raidDialog")
            tryVerify(function () { return dialog.opened })
            compare(dialog.body, "Send viewers to quietharbor after Twitch's countdown?")
            dialog.accept()
            waitForRequests("/helix/raids", "POST")
            compare(requestsTo("/helix/users")[0].query.login, "quietharbor")
        }

        function test_votingWindow() {
            setUp(allScopes, 340)
            showTab(3)
            const kind = item("kindBox")
            const duration = item("durationBox")
            const area = item("choicesArea")
            compare(duration.value, 60)
            compare(duration.from, 15)
            kind.picked("prediction")
            compare(duration.from, 1)
            compare(item("startVoteButton").text, "Start prediction now")
            duration.value = 5
            area.text = "a\nb"
            item("questionEntry").text = "Q"
            kind.picked("poll")
            compare(duration.value, 15)
            compare(area.text, "")
            compare(item("questionEntry").text, "Q")
            // A number typed and not yet committed goes out as typed.
            area.text = "  red  \n\nblue"
            duration.contentItem.forceActiveFocus()
            duration.contentItem.selectAll()
            keyClick(Qt.Key_Delete)
            keySequenceText("30")
            click("startVoteButton")
            tryVerify(function () { return requestsTo("/helix/polls", "POST").length === 1 }, waitMs)
            const body = requestsTo("/helix/polls", "POST")[0].body
            compare(body.duration, 30)
            compare(body.title, "Q")
            compare(body.choices, [{ title: "red" }, { title: "blue" }])
        }

        function test_resolveAfterLock() {
            setUp(allScopes, 340)
            showTab(3)
            click("loadActivityButton")
            tryVerify(function () { return graph.channel.prediction.status === "ACTIVE" && !graph.channel.busy }, waitMs)
            const box = item("winnerBox")
            compare(box.displayText, "")
            verify(!item("reviewWinnerButton").enabled)
            box.picked("a53d0b96-e8f2-4c71-9a4b-6e20d1f83c75")
            compare(box.displayText, "No, two tries")
            click("lockButton")
            tryVerify(function () { return graph.channel.prediction.status === "LOCKED" && !graph.channel.busy }, waitMs)
            // The new prediction map keeps the choice.
            compare(box.displayText, "No, two tries")
            click("loadActivityButton")
            tryVerify(function () { return !graph.channel.busy }, waitMs)
            compare(box.displayText, "No, two tries")
            click("reviewWinnerButton")
            const dialog = item("winnerDialog")
            tryVerify(function () { return dialog.opened })
            compare(dialog.body, "Award Channel Points to: No, two tries")
            kit.clearRequests()
            dialog.accept()
            tryVerify(function () { return requestsTo("/helix/predictions", "PATCH").length === 1 }, waitMs)
            const body = requestsTo("/helix/predictions", "PATCH")[0].body
            compare(body.status, "RESOLVED")
            compare(body.winning_outcome_id, "a53d0b96-e8f2-4c71-9a4b-6e20d1f83c75")
        }

        // ---- Outside texts ---------------------------------------------------------

        function test_hostileTexts() {
            const hostile = "<img src=\"http://127.0.0.1:" + kit.trapPort + "/x\"><b>bold</b>"
            setUp(allScopes, 240, "tavrelcaster", hostile)
            compare(item("twitchTitle").text, hostile)
            kit.setChannelTitle(hostile, hostile)
            kit.setLive(true)
            kit.scriptJson("/helix/streams", 200, { data: [{ id: "1", viewer_count: hostile, started_at: hostile }] })
            click("refreshButton")
            tryVerify(function () { return !graph.channel.busy && graph.channel.channel.title === hostile }, waitMs)
            kit.scriptJson("/helix/search/categories", 200, { data: [{ id: "1", name: hostile }, { id: "2", name: "<b>x" }] })
            showTab(1)
            compare(item("titleLine").text, hostile)
            compare(item("startLine").text, "Refresh retrieves Twitch's current broadcast state.")
            item("searchEntry").text = "anything"
            click("searchButton")
            tryCompare(item("categoryBox"), "count", 2, waitMs)
            reveal(item("categoryBox"))
            item("categoryBox").popup.open()
            tryVerify(function () { return item("categoryBox").popup.opened })
            waitForRendering(item("categoryBox").popup.contentItem)
            item("categoryBox").popup.close()
            kit.scriptJson("/helix/polls", 200, { data: [{ id: "p", title: hostile, status: hostile,
                                                           choices: [{ title: hostile, votes: 3 }] }] })
            kit.scriptJson("/helix/predictions", 200, { data: [{ id: "q", title: hostile, status: "LOCKED",
                                                                 outcomes: [{ id: "o", title: hostile }] }] })
            showTab(3)
            click("loadActivityButton")
            tryVerify(function () { return !graph.channel.busy && graph.channel.prediction.id === "q" }, waitMs)
            compare(item("pollLine").text, hostile + " - " + hostile)
            reveal(item("winnerBox"))
            item("winnerBox").popup.open()
            tryVerify(function () { return item("winnerBox").popup.opened })
            tryVerify(function () { return item("winnerBox").popup.contentItem.itemAtIndex(0) !== null })
            mouseClick(item("winnerBox").popup.contentItem.itemAtIndex(0))
            compare(item("winnerBox").displayText, hostile)
            click("reviewWinnerButton")
            tryVerify(function () { return item("winnerDialog").opened })
            item("winnerDialog").reject()
            showTab(0)
            connectChat()
            kit.pushChat(hostile, hostile)
            tryCompare(item("chatList"), "count", 1, waitMs)
            // A service error quoting outside text.
            kit.scriptJson("/helix/channels", 400, { error: "Bad Request", status: 400, message: hostile })
            click("refreshButton")
            tryVerify(function () { return graph.channel.status.indexOf("<img") >= 0 }, waitMs)
            wait(500) // nothing to wait for: a fetch of an address in the texts would be in by now
            compare(kit.trapHits(), 0)
        }

        // ---- Links -----------------------------------------------------------------

        function test_linksOpenTwitchPages() {
            setUp(allScopes, 340, "my caster&co", "Caster")
            showTab(1)
            kit.clearOpened()
            click("channelLink")
            click("dashboardLink")
            click("inspectorLink")
            compare(kit.openedUrls(), ["https://www.twitch.tv/my%20caster%26co",
                                       "https://dashboard.twitch.tv/u/my%20caster%26co/stream-manager",
                                       "https://inspector.twitch.tv/"])
        }

        Component {
            id: linkComponent
            LinkButton {
                text: "Open"
                allowedHosts: ["www.twitch.tv", "clips.twitch.tv"]
            }
        }

        function test_linkButtonRefuses_data() {
            return [
                { tag: "file", url: "file:///etc/passwd", opens: false },
                { tag: "http", url: "http://www.twitch.tv/x", opens: false },
                { tag: "other host", url: "https://twitch.tv.example.com/x", opens: false },
                { tag: "user info", url: "https://www.twitch.tv@example.com/x", opens: false },
                { tag: "javascript", url: "javascript:alert(1)", opens: false },
                { tag: "twitch page", url: "https://www.twitch.tv/x", opens: true },
                { tag: "clip editor", url: "https://clips.twitch.tv/Clip/edit", opens: true }
            ]
        }

        function test_linkButtonRefuses(row) {
            const link = createTemporaryObject(linkComponent, host, { url: row.url })
            kit.clearOpened()
            if (!row.opens)
                ignoreWarning("Not opening a link outside the allowed web pages")
            mouseClick(link)
            compare(kit.openedUrls(), row.opens ? [row.url] : [])
        }

        // ---- Stream start time ------------------------------------------------------

        function test_startLine_data() {
            return [
                { tag: "valid", startedAt: "2026-11-02T18:30:05Z", starts: "Started: " },
                { tag: "not a date", startedAt: "yesterday-ish", starts: "Refresh retrieves" },
                { tag: "empty", startedAt: "", starts: "Refresh retrieves" }
            ]
        }

        function test_startLine(row) {
            setUp(allScopes, 340)
            kit.scriptJson("/helix/streams", 200, { data: [{ id: "1", viewer_count: 7, started_at: row.startedAt }] })
            click("refreshButton")
            tryVerify(function () { return !graph.channel.busy && graph.channel.stream.id === "1" }, waitMs)
            showTab(1)
            compare(item("liveLine").text, "LIVE  |  7 viewers")
            const line = item("startLine").text
            verify(line.startsWith(row.starts), line)
            verify(line.indexOf("Invalid") < 0, line)
        }

        // ---- Objects going away -----------------------------------------------------

        function test_objectsGoingAway() {
            failOnWarning(/TypeError|Cannot read property/)
            setUp(allScopes, 340)
            for (let tab = 0; tab < 4; ++tab)
                showTab(tab)
            graph.destroy()
            graph = null
            wait(50) // destroy() is carried out by the event loop; nothing else marks it
            for (let tab = 0; tab < 4; ++tab)
                showTab(tab)
            compare(item("twitchTitle").text, "Twitch studio")
            mouseClick(item("signInButton"))
        }
    }
}
