import QtQuick
import QtQuick.Controls.Basic

// A scrolling page of the right rail: as wide as the rail, scrolled up and
// down only. The style's scroll bars stay on the page (transparent) while
// they have nothing to show and take the presses that land on them: the
// sideways one lies over the page's lowest strip, so a button half shown at
// the bottom edge ignored clicks on the half a person sees. Only a bar that
// is shown is there at all.
ScrollView {
    id: page

    // The rail is short in a small window: while the page is taller than
    // the room, its bar stays in sight (and takes its own strip), so what is
    // below the fold looks reachable, not cut off.
    readonly property bool overflowing: contentHeight > availableHeight + 1

    contentWidth: availableWidth
    clip: true
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    ScrollBar.vertical.objectName: page.objectName !== "" ? page.objectName + "Bar" : ""
    rightPadding: overflowing ? ScrollBar.vertical.width + 4 : 0
}
