pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic

// The look of every menu of the menu bar. An entry's text is its label, then
// optionally a tab and the shortcut hint shown on the right; the key itself
// is the action's shortcut.
Menu {
    id: glassMenu

    // Entries wider than this are elided.
    property int widestPx: 480
    // The height of a row: 32 wherever the menu fits below its title at
    // that height; in a window too short for that the rows close up (to no
    // less than minRowPx), and only what is still too tall scrolls.
    property int rowHeightPx: 32
    readonly property int fullRowPx: 32
    readonly property int minRowPx: 20

    topPadding: 6
    bottomPadding: 6

    // A menu of the menu bar drops from its title and never covers the bar:
    // the toolkit would push a tall menu up over the title bar to fit it in
    // the window. Measured as it opens, since the window may have changed.
    onAboutToShow: { // qmllint disable compiler
        const title = glassMenu.parent
        if (!title || !title.menu || title.menu !== glassMenu)
            return
        // The topmost item is the window's content: as large as the window.
        let window = title
        while (window.parent)
            window = window.parent
        glassMenu.topMargin = title.mapToItem(null, 0, title.height).y
        glassMenu.bottomMargin = Theme.rim + 2
        const roomPx = window.height - glassMenu.topMargin - glassMenu.bottomMargin - glassMenu.topPadding
                     - glassMenu.bottomPadding
        let rows = 0
        let othersPx = 0
        for (let i = 0; i < glassMenu.count; ++i) {
            const item = glassMenu.itemAt(i)
            if (item instanceof MenuItem)
                ++rows
            else if (item)
                othersPx += item.implicitHeight
        }
        const fitPx = rows > 0 ? Math.floor((roomPx - othersPx) / rows) : glassMenu.fullRowPx
        glassMenu.rowHeightPx = Math.max(glassMenu.minRowPx, Math.min(glassMenu.fullRowPx, fitPx))
    }

    delegate: MenuItem {
        id: row

        // Named after its action, so tests find the entry on the screen.
        objectName: row.action ? row.action.objectName : "" // qmllint disable compiler

        implicitHeight: glassMenu.rowHeightPx
        // Wide enough for the whole label and hint, and the submenu arrow.
        implicitWidth: leftPadding + implicitContentWidth + rightPadding
                       + (row.subMenu && row.arrow ? row.arrow.width + 6 : 0)
        leftPadding: 14
        rightPadding: 14
        // The style's submenu arrow takes this colour: light as the hint
        // beside the labels, not the style's near-black on the glass.
        palette.windowText: row.highlighted ? Theme.neon : Theme.dim
        contentItem: GlassMenuLabels {
            item: row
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

        // An entry may say more in a tooltip (an action's `toolTip`), also
        // while it is disabled: then it says why.
        readonly property string toolTipText: row.action && row.action.toolTip ? row.action.toolTip : "" // qmllint disable type compiler
        HoverHandler {
            id: rowHover
        }
        PlainToolTip {
            objectName: row.objectName.length > 0 ? row.objectName + "Tip" : ""
            visible: rowHover.hovered && row.toolTipText.length > 0
            text: row.toolTipText
        }
    }

    contentItem: GlassMenuList {
        menu: glassMenu
        widestPx: glassMenu.widestPx
    }

    background: Rectangle {
        implicitWidth: 260
        color: Theme.glass
        radius: 10
        border.width: 1
        border.color: Theme.menuBorder
    }
}
