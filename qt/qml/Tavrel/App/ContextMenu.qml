import QtQuick
import QtQuick.Controls.Basic

// A right-click menu in the interface's look: glass with a violet edge, plain
// text entries (a submenu's entry too), the toolkit's indicators and arrows
// recoloured for the dark surface.
Menu {
    id: menu

    delegate: PlainMenuItem {}

    palette.window: Theme.glass
    palette.windowText: Theme.text
    palette.light: Theme.sheen
    palette.midlight: Theme.edge
    palette.base: Theme.void_
    palette.text: Theme.neon
    palette.dark: Theme.dim
    palette.mid: Theme.edge
    palette.highlight: Theme.neon
    palette.disabled.windowText: Theme.disabledText

    background: Rectangle {
        implicitWidth: 240
        implicitHeight: 40
        color: Theme.glass
        radius: 8
        border.width: 1
        border.color: Theme.edge
    }
}
