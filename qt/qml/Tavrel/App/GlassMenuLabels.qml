import QtQuick
import QtQuick.Controls.Basic

// The two labels of a glass menu row: the entry's label, and on the right
// its shortcut hint, or a check mark for a checked entry without one.
Item {
    id: labels

    required property MenuItem item

    // The label before the first tab, the hint between the first and the second.
    readonly property string mainText: labels.item.text.split("\t")[0]
    readonly property string sideText: labels.item.text.indexOf("\t") >= 0
                                       ? labels.item.text.split("\t")[1]
                                       : (labels.item.checkable && labels.item.checked ? "\u2713" : "")

    readonly property int spacing: 18

    implicitWidth: mainLabel.implicitWidth + labels.spacing + sideLabel.implicitWidth
    implicitHeight: Math.max(mainLabel.implicitHeight, sideLabel.implicitHeight)

    // Texts can come from other programs (track titles): shown as typed,
    // never read as markup.
    Label {
        id: mainLabel
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, labels.width - sideLabel.width - labels.spacing)
        text: labels.mainText
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 13
        color: !labels.item.enabled ? Theme.disabledText : labels.item.highlighted ? Theme.white : Theme.text // qmllint disable compiler
    }
    Label {
        id: sideLabel
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: labels.sideText
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: labels.item.highlighted ? Theme.neon : Theme.dim
    }
}
