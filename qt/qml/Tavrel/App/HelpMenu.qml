import QtQuick
import QtQuick.Controls.Basic
import Tavrel.Backend

// The version, the way to newer ones, and what the machine can encode with.
// The information lines are never enabled: they only show values.
GlassMenu {
    id: helpMenu

    required property UpdateChecker updater
    required property GpuDiscovery gpus
    // Shows the check's progress and the way to a newer version.
    required property Popup updatePopup

    // Untyped: read with the array functions of JavaScript.
    readonly property var working: helpMenu.gpus.workingEncoders
    // The hardware encoders, then the software ones the encoders fall back to.
    readonly property var allWorking: helpMenu.working.concat(helpMenu.gpus.softwareEncoders) // qmllint disable compiler

    title: qsTr("&Help")

    // Without an update feed there is no downloads page of ours: the entry
    // is taken out once, as the menu is made (the feed is set for the run).
    Component.onCompleted: {
        if (!helpMenu.updater.feedConfigured)
            helpMenu.removeAction(downloadsPage)
    }

    Action {
        enabled: false
        text: qsTr("TavrelStream %1").arg(helpMenu.updater.currentVersion)
    }
    // Without an update feed (this build's default) it only says where
    // updates come from.
    Action {
        objectName: "checkUpdatesEntry"
        enabled: helpMenu.updater.feedConfigured
        text: helpMenu.updater.feedConfigured ? qsTr("Check for updates\u2026")
                                              : qsTr("Updates come with your package manager")
        onTriggered: {
            helpMenu.updatePopup.open()
            helpMenu.updater.check()
        }
    }
    Action {
        id: downloadsPage
        objectName: "downloadsPageEntry"
        text: qsTr("Downloads page")
        onTriggered: helpMenu.updater.openDownloadPage()
    }
    MenuSeparator {}
    Action {
        enabled: false
        text: qsTr("Encoder: %1").arg(helpMenu.gpus.preferredEncoder !== "" ? helpMenu.gpus.preferredEncoder
                                                                            : qsTr("software"))
    }
    // "none" once the start-up probe has ended without a working encoder;
    // before that the list is still being made.
    Action {
        enabled: false
        text: qsTr("Working encoders: %1").arg(helpMenu.allWorking.length > 0 ? helpMenu.allWorking.join(", ") // qmllint disable compiler
                                               : helpMenu.gpus.probing ? qsTr("checking...") : qsTr("none"))
    }
    Action {
        enabled: false
        text: qsTr("AV1: %1").arg(helpMenu.working.some(name => name.startsWith("av1")) ? qsTr("available")
                                                                                          : qsTr("not on this machine"))
    }
}
