import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A wrapping label for any text, our own or from outside (channel titles,
// chat, service errors). Always plain text: a rich-text label would fetch
// the images that an outside text names.
Label {

    Layout.fillWidth: true
    color: Theme.text
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
