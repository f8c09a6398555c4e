import QtQuick
import QtQuick.Controls.Basic

// The menu bar inside the title bar: no strip of its own, so the title bar's
// gradient shows through; titles light up while hovered or open.
MenuBar {
    id: bar

    delegate: MenuBarItem {
        id: title

        // "streamMenuButton" for the menu named "streamMenu": tests find the title.
        objectName: title.menu && title.menu.objectName !== "" ? title.menu.objectName + "Button" : "" // qmllint disable compiler

        // As high as the bar, so the titles sit on the bar's middle line.
        height: title.menuBar ? title.menuBar.availableHeight : implicitHeight
        leftPadding: 10
        rightPadding: 10
        contentItem: Label {
            // The first "&" marks the mnemonic letter and is not shown.
            text: title.text.replace("&", "")
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 13
            font.letterSpacing: 0.3
            color: title.highlighted ? Theme.text : Theme.dim
        }
        background: Rectangle {
            anchors.fill: parent
            anchors.topMargin: 6
            anchors.bottomMargin: 6
            radius: 6
            color: title.highlighted ? Theme.sheen : "transparent"
        }

        // Escape closes the open menu as a press on its title does. Left to
        // the menu itself, an Escape while the pointer rests on the title
        // leaves the bar believing a menu is open: the next title then opens
        // on hover and its press closes it again, so it takes two presses.
        // The menu must not take the key first. An open submenu is closed
        // first, alone.
        Component.onCompleted: {
            if (title.menu)
                title.menu.closePolicy = Popup.CloseOnPressOutside
        }
        Shortcut {
            sequence: "Esc"
            enabled: title.menu !== null && title.menu.visible
            onActivated: {
                for (let i = 0; i < title.menu.count; ++i) { // qmllint disable compiler
                    const entry = title.menu.itemAt(i)
                    if (entry && entry.subMenu && entry.subMenu.visible) {
                        entry.subMenu.close()
                        return
                    }
                }
                title.triggered()
                // A menu opened other than from the bar closes all the same.
                if (title.menu.visible)
                    title.menu.close()
            }
        }
    }

    background: Item {}
}
