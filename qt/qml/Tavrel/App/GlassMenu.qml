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

        // Named after its action, so tests find the entry on the screen.
        objectName: row.action ? row.action.objectName : ""

        implicitHeight: 32
        // Wide enough for the whole label and hint, and the submenu arrow.
        implicitWidth: leftPadding + implicitContentWidth + rightPadding
                       + (row.subMenu && row.arrow ? row.arrow.width + 6 : 0)
        leftPadding: 14
        rightPadding: 14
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
