import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A wrapping label for any text, our own or from outside (channel titles,
// chat, service errors). Always plain text: a rich-text label would fetch
// the images that an outside text names.
Label {
    required property var theme

    Layout.fillWidth: true
    color: theme ? theme.text : "white"
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
