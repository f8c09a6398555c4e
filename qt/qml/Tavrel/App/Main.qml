import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The main window: frameless, hidden from the application's own capture,
// quits the application when closed unless the interface is being reloaded.
ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: 1280
    height: 760
    visible: true
    title: qsTr("TavrelStream")
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#101218"

    onClosing: function (close) {
        if (!appControl.isReloading())
            Qt.quit()
    }

    Shortcut {
        sequence: "Ctrl+R"
        onActivated: appControl.reloadInterface()
    }
    Shortcut {
        sequence: "Ctrl+Shift+R"
        onActivated: appControl.restartApp()
    }

    header: Rectangle {
        height: 36
        color: "#181b24"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            spacing: 8
            Label {
                text: root.title
                color: "#e6e8ef"
                font.bold: true
            }
            ToolButton {
                id: streamMenuButton
                text: qsTr("Stream")
                onClicked: streamMenu.open()
                Menu {
                    id: streamMenu
                    y: streamMenuButton.height
                    MenuItem {
                        text: qsTr("Hide window from capture")
                        checkable: true
                        checked: appControl.hideFromCapture
                        onTriggered: appControl.hideFromCapture = checked
                    }
                    MenuSeparator {}
                    MenuItem {
                        text: qsTr("Reload interface")
                        onTriggered: appControl.reloadInterface()
                    }
                    MenuItem {
                        text: qsTr("Restart")
                        onTriggered: appControl.restartApp()
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                visible: appControl.hideFromCapture && !appControl.captureAffinityOk
                text: qsTr("Window may appear in capture")
                color: "#f0b429"
            }
            ToolButton {
                text: "\u2715"
                onClicked: root.close()
            }
        }
        MouseArea {
            anchors.fill: parent
            z: -1
            onPressed: root.startSystemMove()
        }
    }
}
