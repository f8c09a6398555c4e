import QtQuick
import QtTest
import Tavrel.App
import Tavrel.TestKit

// The desktop's file work from the interface: a file shown in the file
// manager on the session bus, the Videos folder created when missing, and
// text on the clipboard.
Item {
    id: root
    width: 300
    height: 100

    FileManagerStandIn {
        id: fileManager
    }
    ToolRunner {
        id: tools
    }
    TextEdit {
        id: pasteTarget
    }

    TestCase {
        name: "DesktopFiles"
        when: windowShown

        function initTestCase() {
            verify(fileManager.start(), "the file manager stand-in on the session bus")
        }

        function cleanupTestCase() {
            fileManager.stop()
        }

        function test_revealFile_data() {
            return [
                {tag: "plain", name: "clip.mp4"},
                {tag: "percent and hash", name: "100% #1.mp4"},
                {tag: "markup", name: "<b>x</b>.mp4"}
            ]
        }

        function test_revealFile(data) {
            const path = tools.env("HOME") + "/" + data.name
            const before = fileManager.shown.length
            DesktopFiles.revealFile(path)
            tryVerify(() => fileManager.shown.length > before, 5000)
            const shown = fileManager.shown[fileManager.shown.length - 1]
            compare(decodeURIComponent(shown.replace(/^file:\/\//, "")), path)
        }

        function test_emptyPathRevealsNothing() {
            const before = fileManager.shown.length
            DesktopFiles.revealFile("")
            wait(200) // nothing to wait for: a call made anyway would reach the stand-in within this
            compare(fileManager.shown.length, before)
        }

        function test_openVideosFolderCreatesIt() {
            const folder = tools.env("HOME") + "/Videos"
            tools.run("rm", ["-rf", folder])
            compare(DesktopFiles.openVideosFolder(), folder)
            compare(tools.run("test", ["-d", folder]).code, 0)
        }

        function test_copyText() {
            const link = "http://192.168.1.20:8080/?t=a1b2&x=<y>"
            DesktopFiles.copyText(link)
            pasteTarget.text = ""
            pasteTarget.paste()
            compare(pasteTarget.text, link)
        }
    }
}
