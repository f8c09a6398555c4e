import QtQuick

// A section title of a panel page.
CopyLabel {
    font.bold: true
    font.pixelSize: 14
}
