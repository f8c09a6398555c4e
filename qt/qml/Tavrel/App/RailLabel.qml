import QtQuick

// A section label of a rail.
Text {

    color: Theme.dim
    textFormat: Text.PlainText
    font.pixelSize: 11
    font.letterSpacing: 0.6
    topPadding: 6
}
