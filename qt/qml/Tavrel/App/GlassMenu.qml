import QtQuick
import QtQuick.Controls.Basic

// The look of every menu of the menu bar. An entry's text is its label, then
// optionally a tab and the shortcut hint shown on the right; the key itself
// is the action's shortcut.
Menu {
    id: glassMenu

    // Entries wider than this are elided.
    property int widestPx: 480

    topPadding: 6
    bottomPadding: 6

    delegate: MenuItem {
        id: row

        // The label before the first tab, the hint between the first and the second.
        readonly property string mainText: row.text.split("\t")[0]
        readonly property string sideText: row.text.indexOf("\t") >= 0 ? row.text.split("\t")[1]
                                                                       : (row.checkable && row.checked ? "\u2713" : "")

        implicitHeight: 32
        // Wide enough for the whole label and hint, and the submenu arrow.
        implicitWidth: leftPadding + mainLabel.implicitWidth + 18 + sideLabel.implicitWidth + rightPadding
                       + (row.subMenu && row.arrow ? row.arrow.width + 6 : 0)
        leftPadding: 14
        rightPadding: 14
        // Long texts come from other programs (track titles): shown as typed,
        // never read as markup.
        contentItem: Row {
            spacing: 18
            Label {
                id: mainLabel
                width: Math.max(0, row.availableWidth - sideLabel.width - parent.spacing)
                anchors.verticalCenter: parent.verticalCenter
                text: row.mainText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: !row.enabled ? Theme.disabledText : row.highlighted ? Theme.white : Theme.text
            }
            Label {
                id: sideLabel
                anchors.verticalCenter: parent.verticalCenter
                text: row.sideText
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: row.highlighted ? Theme.neon : Theme.dim
            }
        }
        indicator: Rectangle {
            x: 5
            y: (row.height - height) / 2
            width: 3
            height: 14
            radius: 2
            color: Theme.neon
            visible: row.checkable && row.checked
        }
        background: Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            radius: 6
            color: row.highlighted ? Theme.sheen : "transparent"
        }
    }

    // A menu taller than the window scrolls; the indicator stays shown while
    // entries lie out of sight, so the operator knows there are more.
    contentItem: ListView {
        id: entries
        // The widest entry, up to a limit: a very long track title is
        // elided rather than stretching the menu across the screen.
        implicitWidth: {
            let widest = 0
            for (let i = 0; i < glassMenu.count; ++i) {
                const item = glassMenu.itemAt(i)
                if (item)
                    widest = Math.max(widest, item.implicitWidth)
            }
            return Math.min(widest, glassMenu.widestPx)
        }
        implicitHeight: contentHeight
        model: glassMenu.contentModel
        interactive: Window.window ? contentHeight + glassMenu.topPadding + glassMenu.bottomPadding
                                     > Window.window.height : false
        clip: true
        currentIndex: glassMenu.currentIndex

        ScrollIndicator.vertical: ScrollIndicator {
            id: scrollIndicator
            active: entries.contentHeight > entries.height + 1
            contentItem: Rectangle {
                implicitWidth: 3
                implicitHeight: 3
                radius: 1.5
                color: Theme.neon
                opacity: 0.8
                visible: scrollIndicator.size < 1.0
            }
        }
    }

    background: Rectangle {
        implicitWidth: 260
        color: Theme.glass
        radius: 10
        border.width: 1
        border.color: Theme.menuBorder
    }
}
