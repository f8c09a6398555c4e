import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Tavrel.App
import Tavrel.Backend
import Tavrel.TestKit

// The update popup against a local update feed and a real update checker:
// what it shows and offers in each state of the checker.
Item {
    id: root
    width: 600
    height: 400

    UpdateFeed {
        id: feed
    }

    FileManagerStandIn {
        id: fileManager
    }

    PageServer {
        id: pages
    }

    Component {
        id: checkerComp
        UpdateChecker {}
    }

    Component {
        id: popupComp
        UpdatePopup {}
    }

    Component {
        id: helpComp
        HelpMenu {
            gpus: GpuDiscovery {}
        }
    }

    TestCase {
        name: "UpdatePopup"
        when: windowShown

        property var checker: null
        property var popup: null

        function initTestCase() {
            verify(feed.start(), "the feed's test authority and servers")
            verify(pages.start())
            verify(fileManager.start(), "the file manager stand-in on the session bus")
        }

        // The popup goes before its checker, as in the window.
        function cleanup() {
            if (popup) {
                popup.destroy()
                popup = null
                wait(0) // no sleep: lets the event loop carry out the destroy() now
            }
        }

        function cleanupTestCase() {
            fileManager.stop()
        }

        // A fresh checker on the chosen feed, and the popup open on it.
        function openOn(tls) {
            feed.useFeed(tls)
            checker = createTemporaryObject(checkerComp, root)
            popup = createTemporaryObject(popupComp, root, { "updater": checker })
            popup.open()
            tryCompare(popup, "opened", true)
        }

        function part(name) {
            return findChild(popup.contentItem, name)
        }

        // The popup's face: status line, bar, notes and the buttons shown.
        function verifyFace(status, bar, notes, buttons) {
            compare(part("updateStatus").text, status)
            compare(part("updateProgress").visible, bar, "progress bar")
            compare(part("updateNotes").visible, notes !== "", "notes")
            if (notes !== "")
                compare(part("updateNotes").text, notes)
            const shown = []
            for (const name of ["updateDownload", "updateShowFile", "updateCheckAgain", "updateClose"]) {
                if (part(name).visible)
                    shown.push(part(name).text)
            }
            compare(shown.join(", "), buttons.join(", "))
        }

        function test_states_data() {
            const stall = { "stallAfter": 300000, "size": 1 << 20, "path": "/download/TavrelStream-slow.zip" }
            return [
                { tag: "idle", tls: false, check: false, state: "idle",
                  status: "Version 0.0.0", bar: false, notes: "", buttons: ["Close"] },
                { tag: "checking", tls: false, manifest: { body: "{", stall: 0 }, state: "checking",
                  status: "Checking 127.0.0.1…", bar: false, notes: "", buttons: ["Close"] },
                { tag: "current", tls: false, release: { version: "0.0.0", notes: "Same" }, state: "current",
                  status: "You're up to date (0.0.0)", bar: false, notes: "", buttons: ["Check again", "Close"] },
                { tag: "available", tls: false, release: { version: "0.2.0", notes: "Faster start-up" },
                  state: "available", status: "Version 0.2.0 is available (you have 0.0.0)", bar: false,
                  notes: "Faster start-up", buttons: ["Download 0.2.0", "Close"] },
                { tag: "error: not JSON", tls: false, manifest: { body: "<html>" }, state: "error",
                  status: "Update manifest rejected: manifest is not JSON", bar: false, notes: "",
                  buttons: ["Check again", "Close"] },
                { tag: "error: server answers 500", tls: false, manifest: { body: "broken", status: 500 },
                  state: "error", statusStart: "Could not reach the update server (", bar: false, notes: "",
                  buttons: ["Check again", "Close"] },
                { tag: "downloading", tls: true, release: { version: "0.2.0", notes: "N", archive: stall },
                  download: true, state: "downloading", status: "Downloading 0.2.0…", bar: true, notes: "",
                  buttons: ["Close"] },
                { tag: "ready", tls: true, release: { version: "0.2.0", notes: "Verified notes" }, download: true,
                  state: "ready", status: "Version 0.2.0 downloaded and verified", bar: false,
                  notes: "Verified notes", buttons: ["Show file", "Close"] },
                { tag: "error: checksum mismatch", tls: true,
                  release: { version: "0.2.0", notes: "N", archive: { "digestMatches": false } }, download: true,
                  state: "error", status: "Download did not match its checksum and was discarded", bar: false,
                  notes: "", buttons: ["Check again", "Close"] },
                { tag: "available after a cut transfer", tls: true,
                  release: { version: "0.2.0", notes: "Try me", archive: { "cutAfter": 1000, "size": 1 << 20 } },
                  download: true, state: "available", statusStart: "Download failed (", bar: false,
                  notes: "Try me", buttons: ["Download 0.2.0", "Close"] }
            ]
        }

        function test_states(row) {
            if (row.release)
                feed.publish(row.tls, row.release.version, row.release.notes, row.release.archive || {})
            if (row.manifest)
                feed.serveManifest(row.tls, row.manifest.body, row.manifest.status || 200,
                                   row.manifest.stall === undefined ? -1 : row.manifest.stall)
            openOn(row.tls)
            if (row.check !== false)
                checker.check()
            if (row.download) {
                tryCompare(checker, "state", "available", 10000)
                mouseClick(part("updateDownload"))
            }
            tryCompare(checker, "state", row.state, 15000)
            if (row.statusStart) {
                const status = part("updateStatus").text
                verify(status.startsWith(row.statusStart), status)
                verifyFace(status, row.bar, row.notes, row.buttons)
            } else {
                verifyFace(row.status, row.bar, row.notes, row.buttons)
            }
            if (row.state === "downloading") {
                tryVerify(() => feed.archiveHits("/download/TavrelStream-slow.zip") > 0, 10000)
                // What arrived before the stall shows, though it came in less
                // time than the network's own progress signal waits between
                // two reports.
                const received = row.release.archive.stallAfter / row.release.archive.size
                tryVerify(() => Math.abs(checker.progress - received) < 0.002, 5000,
                          "the bytes before the stall in the progress, not " + checker.progress)
                compare(part("updateProgress").value, checker.progress)
            }
        }

        function test_closingKeepsTheCheck() {
            feed.serveManifest(false, "{", 200, 0)
            openOn(false)
            const before = feed.manifestHits(false)
            checker.check()
            compare(checker.state, "checking")
            tryVerify(() => feed.manifestHits(false) === before + 1, 5000, "the check reached the feed")
            mouseClick(part("updateClose"))
            tryCompare(popup, "opened", false)
            compare(checker.state, "checking")
            // Opening again, as the Help menu does, asks once more: ignored while in flight.
            popup.open()
            checker.check()
            tryCompare(popup, "opened", true)
            verifyFace("Checking 127.0.0.1…", false, "", ["Close"])
            wait(300) // nothing to wait for: a second request would reach the feed within this
            compare(feed.manifestHits(false), before + 1, "a second request while one is in flight")
        }

        function test_checkAgainAsks() {
            feed.publish(false, "0.0.0", "")
            openOn(false)
            checker.check()
            tryCompare(checker, "state", "current", 10000)
            feed.publish(false, "0.3.0", "Later")
            mouseClick(part("updateCheckAgain"))
            tryCompare(checker, "state", "available", 10000)
            compare(part("updateDownload").text, "Download 0.3.0")
        }

        // Release notes come from the feed: markup in them is shown as text,
        // and no address in them is ever fetched.
        function test_notesAreText() {
            const notes = "<img src=\"" + pages.url("/pixel.png") + "\"><b>bold</b>"
            feed.publish(false, "0.2.0", notes)
            openOn(false)
            checker.check()
            tryCompare(checker, "state", "available", 10000)
            compare(part("updateNotes").text, notes)
            compare(part("updateNotes").textFormat, Text.PlainText)
            compare(part("updateStatus").textFormat, Text.PlainText)
            wait(500) // nothing to wait for: a fetch of the image would be in by now
            compare(pages.hits("/pixel.png"), 0)
        }

        // The Help menu's update entries say what is true of the build:
        // with a feed, the check and the downloads page; without one (the
        // default), one line that names the package manager, nothing to
        // click and no page that could not be there.
        function test_helpMenuEntries_data() {
            return [
                { tag: "a feed", feed: true,
                  entries: ["Check for updates\u2026", "Downloads page"], enabled: [true, true] },
                { tag: "no feed", feed: false,
                  entries: ["Updates come with your package manager"], enabled: [false] }
            ]
        }

        function test_helpMenuEntries(row) {
            feed.publish(false, "0.0.0", "")
            if (row.feed)
                feed.useFeed(false)
            else
                feed.useNoFeed()
            checker = createTemporaryObject(checkerComp, root)
            popup = createTemporaryObject(popupComp, root, { "updater": checker })
            const help = createTemporaryObject(helpComp, root, { "updater": checker, "updatePopup": popup })
            compare(checker.feedConfigured, row.feed)
            // The version line, then the update entries up to the separator.
            const texts = [], enabled = []
            for (let i = 1; i < help.count && help.itemAt(i) instanceof MenuItem; ++i) {
                texts.push(help.itemAt(i).text)
                enabled.push(help.itemAt(i).enabled)
            }
            compare(texts, row.entries)
            compare(enabled, row.enabled)
            if (!row.feed)
                return
            help.itemAt(1).action.trigger()
            tryCompare(popup, "opened", true)
            tryCompare(checker, "state", "current", 10000)
            verifyFace("You're up to date (0.0.0)", false, "", ["Check again", "Close"])
        }

        function test_showFileReachesFileManager() {
            feed.publish(true, "0.2.0", "")
            openOn(true)
            checker.check()
            tryCompare(checker, "state", "available", 10000)
            mouseClick(part("updateDownload"))
            tryCompare(checker, "state", "ready", 15000)
            mouseClick(part("updateShowFile"))
            tryVerify(() => fileManager.shown.length > 0, 10000)
            // A URI: every part of the path percent-encoded ("#" in the home
            // would otherwise start a fragment).
            const uri = "file://" + checker.downloadedFile.split("/").map(encodeURIComponent).join("/")
            compare(fileManager.shown[fileManager.shown.length - 1], uri)
        }
    }
}
