import QtQuick
import QtQuick.Controls.Basic

// The entries of a glass menu. A menu taller than the room below its title
// scrolls; its indicator stays shown while entries lie out of sight, so the
// operator knows there are more.
ListView {
    id: entries

    required property Menu menu
    // Entries wider than this are elided.
    property int widestPx: 480

    // The widest entry, up to the limit: a very long track title is elided
    // rather than stretching the menu across the screen.
    implicitWidth: { // qmllint disable compiler
        let widest = 0
        for (let i = 0; i < entries.menu.count; ++i) {
            const item = entries.menu.itemAt(i)
            if (item)
                widest = Math.max(widest, item.implicitWidth)
        }
        return Math.min(widest, entries.widestPx)
    }
    implicitHeight: contentHeight
    model: entries.menu.contentModel
    interactive: entries.contentHeight > entries.height + 1
    clip: true
    currentIndex: entries.menu.currentIndex

    ScrollIndicator.vertical: ScrollIndicator {
        id: indicator
        active: entries.contentHeight > entries.height + 1
        contentItem: Rectangle {
            implicitWidth: 3
            implicitHeight: 3
            radius: 1.5
            color: Theme.neon
            opacity: 0.8
            visible: indicator.size < 1.0
        }
    }
}
