import QtQuick
import QtQuick.Controls.Basic

// The application itself: restart, reload, exit. Its keys work anywhere in
// the main window, whether the menu is open or not.
GlassMenu {
    id: appMenu

    // The shell's controller. Untyped: the interface's tests hand in a
    // stand-in that counts reloads and restarts instead of doing them.
    required property var appControl

    title: qsTr("&App")

    Action {
        text: qsTr("Restart TavrelStream") + "\tCtrl+Shift+R"
        shortcut: "Ctrl+Shift+R"
        onTriggered: appMenu.appControl.restartApp()
    }
    Action {
        text: qsTr("Reload interface") + "\tCtrl+R"
        shortcut: "Ctrl+R"
        onTriggered: appMenu.appControl.reloadInterface()
    }
    MenuSeparator {}
    Action {
        text: qsTr("Exit") + "\tCtrl+Q"
        shortcut: "Ctrl+Q"
        onTriggered: Qt.quit()
    }
}
