import QtQuick
import QtQuick.Controls.Basic

// One tab of the right rail, given all the rail's height but never less than
// the tab needs (its implicit height: every row at its own height, and the
// least its page may have). A layout given less squeezes its rows, and their
// texts then run over the rows below them; here a tab that does not fit a
// short rail (a small screen, a long message) scrolls as a whole instead.
// Its scroll bar lies in the rail's margin, right of the tab, so it takes
// nothing from the tab's width and never covers a control.
Item {
    id: fit

    // The tab. Its parent, width and height are set here.
    required property Item page
    readonly property bool overflowing: fit.page.implicitHeight > fit.height + 1 // qmllint disable compiler
    // The rail's margin right of the tab, where the bar goes.
    property real marginPx: 10

    Flickable {
        id: flick
        objectName: fit.objectName !== "" ? fit.objectName + "Flick" : ""
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: fit.page.height
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        // Only a tab that overflows moves: otherwise a drag belongs to the
        // controls under it.
        interactive: fit.overflowing
        ScrollBar.vertical: ScrollBar {
            objectName: fit.objectName !== "" ? fit.objectName + "Bar" : ""
            parent: fit
            x: fit.width + Math.max(0, (fit.marginPx - width) / 2)
            y: 0
            height: fit.height
            policy: fit.overflowing ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
    }

    Binding {
        target: fit.page
        property: "parent"
        value: flick.contentItem
    }
    Binding {
        target: fit.page
        property: "width"
        value: flick.width
    }
    Binding {
        target: fit.page
        property: "height"
        value: Math.max(flick.height, fit.page.implicitHeight) // qmllint disable compiler
    }
}
