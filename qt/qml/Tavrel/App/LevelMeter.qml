import QtQuick
import QtQuick.Controls.Basic

// One audio source in the toolbar: a peak meter from -60 to 0 dBFS with a
// falling peak-hold marker, the value as text, a left click that starts or
// stops the capture and a right-click menu with its controls.
//
// The peak is read after volume and mute, so the meter shows what goes into
// the stream rather than what the device delivers. Device names and the
// capture's status come from outside (any local program names its sinks), so
// every text here is drawn as plain text.
Item {
    id: meter

    // An AudioCapture, or any object with its members (tests hand in a
    // stand-in whose peak they can set).
    required property var src
    required property string label

    readonly property real level: Math.max(0, Math.min(1, (meter.src.peakDb + 60) / 60)) // qmllint disable compiler
    property real shown: 0
    property real hold: 0
    property var deviceList: []
    // The controls' menu, for whoever drives the meter from outside.
    readonly property alias menu: menu

    readonly property string valueText: {
        if (!meter.src.running) // qmllint disable compiler
            return qsTr("off")
        if (meter.src.muted)
            return qsTr("muted")
        if (Math.abs(meter.src.gain - 1) > 0.01)
            return Math.round(meter.src.gain * 100) + "%"
        if (meter.src.peakDb <= -89)
            return "-inf"
        return Math.round(meter.src.peakDb) + " dB"
    }
    // The value again, under the name the window's test map reads.
    readonly property string text: meter.valueText
    readonly property string toolTipText: meter.src.running // qmllint disable compiler
                                          ? qsTr("%1  %2 Hz, %3 ch  (click to stop)").arg(meter.src.status)
                                            .arg(meter.src.sampleRate).arg(meter.src.channels)
                                          : qsTr("%1 off - click to start").arg(meter.label)

    implicitWidth: 230
    implicitHeight: 36

    onLevelChanged: {
        meter.shown = meter.level
        if (meter.level > meter.hold)
            meter.hold = meter.level
    }

    Behavior on shown {
        NumberAnimation {
            duration: 80
        }
    }

    // The marker falls by a hundredth of the scale every 50 ms (12 dB a
    // second) until it meets the level. The timer only runs while there is
    // something to lower, so a silent meter neither wakes nor redraws.
    Timer {
        interval: 50
        repeat: true
        running: meter.src.running && meter.hold > meter.level // qmllint disable compiler
        onTriggered: meter.hold = Math.max(meter.level, meter.hold - 0.01)
    }

    Row {
        anchors.fill: parent
        spacing: 6

        Text {
            id: labelText
            objectName: "meterLabel"
            width: 56
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            text: meter.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: meter.src.running ? Theme.text : Theme.dim // qmllint disable compiler
        }

        Rectangle {
            id: bar
            objectName: "meterBar"
            width: Math.max(0, parent.width - labelText.width - valueLabel.width - 2 * parent.spacing) // qmllint disable compiler
            height: 12
            anchors.verticalCenter: parent.verticalCenter
            radius: 6
            clip: true
            color: Theme.void_
            border.width: 1
            border.color: meter.src.running ? Theme.edge : Theme.sheen // qmllint disable compiler

            Rectangle {
                objectName: "meterFill"
                width: bar.width * meter.shown
                height: bar.height
                radius: 6
                opacity: meter.src.running && !meter.src.muted ? 1 : 0.3 // qmllint disable compiler
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop {
                        position: 0.0
                        color: "#22c55e"
                    }
                    GradientStop {
                        position: 0.7
                        color: "#22c55e"
                    }
                    GradientStop {
                        position: 0.85
                        color: "#f5b301"
                    }
                    GradientStop {
                        position: 1.0
                        color: "#ff3b30"
                    }
                }
            }

            Rectangle {
                objectName: "meterHold"
                x: Math.max(0, bar.width * meter.hold - 2)
                width: 2
                height: bar.height
                color: meter.hold > 0.9 ? "#ff3b30" : "#e9e0ff"
                visible: meter.src.running && meter.hold > 0.02 // qmllint disable compiler
            }

            // -30, -15 and -6 dBFS.
            Repeater {
                model: [0.5, 0.75, 0.9]
                Rectangle {
                    required property real modelData
                    objectName: "meterTick"
                    x: parent.width * modelData
                    width: 1
                    height: parent.height
                    color: "#40ffffff"
                }
            }
        }

        Text {
            id: valueLabel
            objectName: "meterValue"
            width: 46
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignRight
            text: meter.valueText
            textFormat: Text.PlainText
            color: Theme.dim
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton // qmllint disable compiler
        cursorShape: Qt.PointingHandCursor
        hoverEnabled: true
        onClicked: mouseEvent => {
            if (mouseEvent.button === Qt.RightButton) {
                // The entries are replaced while the menu is closed: an open
                // menu's list loses track of its current row.
                menu.close()
                menu.currentIndex = -1
                meter.deviceList = meter.src.devices()
                menu.popup()
            } else if (meter.src.running) {
                meter.src.stop()
            } else {
                meter.src.start()
            }
        }
    }

    PlainToolTip {
        objectName: "meterTip"
        visible: mouse.containsMouse && !menu.visible
        text: meter.toolTipText
    }

    ContextMenu {
        id: menu
        objectName: "meterMenu"
        title: meter.label + qsTr(" Audio")
        // The menu takes its background's width; the volume row is wider.
        width: Math.max(implicitWidth, volumeItem.implicitWidth + leftPadding + rightPadding)

        PlainMenuItem {
            objectName: "startStopEntry"
            text: (meter.src.running ? qsTr("Stop ") : qsTr("Start ")) + meter.label // qmllint disable compiler
            onTriggered: meter.src.running ? meter.src.stop() : meter.src.start() // qmllint disable compiler
        }
        PlainMenuItem {
            objectName: "muteEntry"
            text: qsTr("Mute")
            checkable: true
            checkedState: meter.src.muted // qmllint disable compiler
            // Flipped from the source, not from the entry: the entry's own
            // state is restored to the source's after every click.
            onTriggered: meter.src.muted = !meter.src.muted // qmllint disable compiler
        }
        PlainMenuItem {
            objectName: "resetHoldEntry"
            text: qsTr("Reset Peak Hold")
            onTriggered: meter.hold = 0
        }
        MenuSeparator {}
        PlainMenuItem {
            objectName: "formatEntry"
            text: qsTr("Format: %1 Hz · %2 ch").arg(meter.src.sampleRate).arg(meter.src.channels) // qmllint disable compiler
            enabled: false
        }
        MenuSeparator {}
        Item {
            id: volumeItem
            objectName: "volumeRow"
            implicitWidth: volumeRow.implicitWidth + 24
            implicitHeight: volumeRow.implicitHeight + 8
            Row {
                id: volumeRow
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Volume")
                    color: Theme.text
                }
                Slider {
                    id: volumeSlider
                    objectName: "volumeSlider"
                    width: 150
                    from: 0
                    to: 2
                    stepSize: 0.05
                    // The style's knob is a white disc on this dark ground: a knob in
                    // the accent on a violet track instead.
                    palette.window: Theme.neon
                    palette.light: Theme.text
                    palette.mid: Theme.edge
                    palette.midlight: Theme.sheen
                    palette.dark: Theme.edge
                    value: meter.src.gain // qmllint disable compiler
                    // Only the operator's moves write: following the source
                    // must not write back to it.
                    onMoved: meter.src.gain = volumeSlider.value // qmllint disable compiler
                }
                Text {
                    objectName: "volumePercent"
                    width: 40
                    anchors.verticalCenter: parent.verticalCenter
                    text: Math.round(volumeSlider.value * 100) + "%"
                    color: Theme.dim
                }
            }
        }
        PlainMenuItem {
            objectName: "resetVolumeEntry"
            text: qsTr("Reset volume to 100%")
            onTriggered: meter.src.gain = 1.0 // qmllint disable compiler
        }
        MenuSeparator {}
        PlainMenuItem {
            objectName: "defaultDeviceEntry"
            text: qsTr("System default device")
            checkable: true
            checkedState: meter.src.deviceId === "" // qmllint disable compiler
            onTriggered: meter.src.deviceId = "" // qmllint disable compiler
        }
    }

    // The devices as last read, appended at the end of the menu and taken
    // out again when the list is read anew.
    Instantiator {
        model: meter.deviceList
        delegate: PlainMenuItem {
            id: deviceEntry
            required property var modelData
            // The source, handed in when the entry is added: a delegate
            // with model roles sees nothing of the file around it.
            property var capture: null
            objectName: "deviceEntry"
            text: modelData.name + (modelData.isDefault ? qsTr("  (default)") : "") // qmllint disable compiler
            checkable: true
            checkedState: deviceEntry.capture !== null && deviceEntry.capture.deviceId === modelData.id // qmllint disable compiler
            onTriggered: deviceEntry.capture.deviceId = modelData.id // qmllint disable compiler
        }
        onObjectAdded: (index, object) => {
            object.capture = meter.src
            menu.addItem(object)
        }
        // Taken, not removed: the instantiator destroys its own objects.
        onObjectRemoved: (index, object) => {
            for (let i = 0; i < menu.count; ++i) {
                if (menu.itemAt(i) === object) {
                    menu.takeItem(i)
                    return
                }
            }
        }
    }
}
