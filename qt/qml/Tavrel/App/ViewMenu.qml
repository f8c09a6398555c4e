import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend

// The window and what it shows.
GlassMenu {
    id: viewMenu

    required property AppControl appControl
    required property Window window
    required property GpuDiscovery gpus
    required property LocalAi ai
    // The capturable picture of the stream for other programs.
    required property Window outputWin

    title: qsTr("&View")

    // Only the hint: the App menu's entry holds Ctrl+R.
    Action {
        text: qsTr("Reload interface") + "\tCtrl+R"
        onTriggered: viewMenu.appControl.reloadInterface()
    }
    MenuSeparator {}
    Action {
        text: qsTr("Maximise / restore")
        onTriggered: {
            if (viewMenu.window.visibility === Window.Maximized) // qmllint disable compiler
                viewMenu.window.showNormal()
            else
                viewMenu.window.showMaximized()
        }
    }
    Action {
        text: qsTr("Refresh GPUs")
        onTriggered: viewMenu.gpus.refresh()
    }
    // The right rail (AI, Governor, Twitch, YouTube); kept in the settings.
    StateAction {
        text: qsTr("AI panel")
        target: viewMenu.window
        field: "aiOpen"
    }
    Action {
        text: qsTr("Rediscover local AI")
        onTriggered: viewMenu.ai.discover()
    }
    MenuSeparator {}
    StateAction {
        text: qsTr("Output window (for OBS / Zoom / Discord)")
        target: viewMenu.outputWin
        field: "visible"
    }
    // The way back once the output window lets every click through.
    StateAction {
        text: qsTr("Output window click-through")
        enabled: viewMenu.outputWin.visible // qmllint disable compiler
        target: viewMenu.outputWin
        field: "clickThrough"
    }
}
