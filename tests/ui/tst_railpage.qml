import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtTest
import Tavrel.App

// The rail's scrolling page as a person uses it: every visible part of a
// control takes its click, also at the page's lower and right edges, the
// bar is in sight exactly while the page is taller than the room, and the
// wheel scrolls the page from anywhere on it.
Item {
    id: root
    width: 400
    height: 700

    Component {
        id: pageComponent
        RailPage {
            id: page
            width: 300
            property alias button: button
            property alias filler: filler
            property int clicks: 0
            ColumnLayout {
                width: page.availableWidth
                spacing: 0
                Item {
                    id: filler
                    Layout.fillWidth: true
                    implicitHeight: 200
                }
                Button {
                    id: button
                    Layout.fillWidth: true
                    implicitHeight: 40
                    text: "Start"
                    onClicked: page.clicks += 1
                }
                Item {
                    Layout.fillWidth: true
                    implicitHeight: 300
                }
            }
        }
    }

    TestCase {
        name: "RailPage"
        when: windowShown

        // `shown`: how much of the button the page shows above its lower
        // edge; `at`: where in that part the click lands, from the page's
        // lower right corner.
        function test_clicksReachTheShownPart_data() {
            return [
                { tag: "half shown at the lower edge", shown: 16, atX: -150, atY: -4, overflowing: true },
                { tag: "whole, its right end, the page taller than the room", shown: 60, atX: -22, atY: -30,
                  overflowing: true },
                { tag: "whole, its right end, the page fits", shown: 0, atX: -3, atY: -330, overflowing: false }
            ]
        }

        function test_clicksReachTheShownPart(row) {
            const page = createTemporaryObject(pageComponent, root)
            verify(page)
            // The page fits (the whole column) or ends `shown` pixels into the button.
            page.height = row.overflowing ? page.filler.height + row.shown : 560
            waitForItemPolished(page.contentItem)
            waitForRendering(page)
            compare(page.overflowing, row.overflowing)
            mouseClick(page, page.width + row.atX, page.height + row.atY)
            compare(page.clicks, 1)
            compare(page.ScrollBar.vertical.visible, row.overflowing)
            compare(page.ScrollBar.horizontal.visible, false)
            if (row.overflowing) {
                // The bar has a strip of its own: the button ends before it.
                const bar = page.ScrollBar.vertical
                verify(page.button.mapToItem(page, page.button.width, 0).x <= bar.x,
                       "the bar covers the button")
            }
        }

        function test_wheelScrollsFromTheLowerEdge() {
            const page = createTemporaryObject(pageComponent, root, { height: 216 })
            verify(page)
            waitForRendering(page)
            verify(page.overflowing)
            mouseWheel(page, page.width / 2, page.height - 4, 0, -120)
            tryVerify(function () { return page.contentItem.contentY > 0 }, 5000)
        }
    }
}
