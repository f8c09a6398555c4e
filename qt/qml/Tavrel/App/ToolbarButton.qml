import QtQuick
import QtQuick.Controls.Basic

// A button of the toolbar: a plain-text label (texts such as statuses and
// links come from outside), the shared rounded look, an optional tooltip and
// an optional menu that only the right button opens, at the pointer. A left
// click is the button's own click.
Button {
    id: button

    // Border and label; the owner binds them to the state the button shows.
    property color rim: Theme.edge
    property color ink: Theme.text
    property string toolTipText: ""
    // Opened by a right click; a disabled button takes no clicks, so its
    // menu cannot be opened either.
    property Menu menu: null
    // What the label is drawn in, under a name the window's test map reads.
    readonly property color color: button.ink

    // Just before the menu opens, for owners that refresh its entries.
    signal menuRequested

    implicitHeight: 36
    leftPadding: 12
    rightPadding: 12
    hoverEnabled: true

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        color: button.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 36
        radius: 6
        color: button.down ? Theme.edge : Theme.sheen
        border.width: 1
        border.color: button.rim
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: {
            if (!button.menu)
                return
            // Entries are refreshed while the menu is closed: an open menu's
            // list loses track of its current row.
            button.menu.close()
            button.menu.currentIndex = -1
            button.menuRequested()
            button.menu.popup()
        }
    }

    PlainToolTip {
        // Named after the button, so the window's test map shows its text.
        objectName: button.objectName.length > 0 ? button.objectName + "Tip" : ""
        visible: button.hovered && button.toolTipText.length > 0 && !(button.menu && button.menu.visible)
        text: button.toolTipText
    }
}
