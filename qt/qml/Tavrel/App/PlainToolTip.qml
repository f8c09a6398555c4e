import QtQuick
import QtQuick.Controls.Basic

// A tooltip whose text is always plain. The toolkit's own reads rich text,
// and tooltips here show statuses and device names that come from outside.
// A long text wraps: the tip is never wider than a readable line, nor than
// the window it shows in (a desktop service's words, a reason on one line
// would run off the window's edge).
ToolTip {
    id: tip

    readonly property int readableWidthPx: 520
    // The window's width, less the margins the tip keeps from its edges.
    readonly property real roomPx: (tip.parent && tip.parent.Window.window ? tip.parent.Window.width
                                                                             : tip.readableWidthPx)
                                   - 2 * Math.max(0, tip.margins)

    delay: 500
    implicitWidth: Math.min(tip.contentItem.implicitWidth + tip.leftPadding + tip.rightPadding, // qmllint disable compiler
                            tip.readableWidthPx, tip.roomPx)

    contentItem: Text {
        // Named after the tooltip, so the window's test map shows its text.
        objectName: tip.objectName.length > 0 ? tip.objectName + "Text" : ""
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }

    background: Rectangle {
        color: Theme.glass
        border.width: 1
        border.color: Theme.edge
        radius: 4
    }
}
