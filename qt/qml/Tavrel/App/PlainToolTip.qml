import QtQuick
import QtQuick.Controls.Basic

// A tooltip whose text is always plain. The toolkit's own reads rich text,
// and tooltips here show statuses and device names that come from outside.
ToolTip {
    id: tip

    delay: 500

    contentItem: Text {
        // Named after the tooltip, so the window's test map shows its text.
        objectName: tip.objectName.length > 0 ? tip.objectName + "Text" : ""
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
