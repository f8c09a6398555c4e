import QtQuick
import QtQuick.Controls.Basic

// A tooltip whose text is always plain. The toolkit's own reads rich text,
// and tooltips here show statuses and device names that come from outside.
ToolTip {
    id: tip

    delay: 500

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        color: Theme.text
    }

    background: Rectangle {
        color: Theme.glass
        border.width: 1
        border.color: Theme.edge
        radius: 4
    }
}
