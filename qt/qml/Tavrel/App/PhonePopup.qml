import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tavrel.Backend

// Pairing a phone as a wireless camera: its link as a QR code, how to get
// past the phone's certificate warning, and whether its picture is on air.
// It shows the phone camera's state and holds none of its own.
Popup {
    id: phonePopup

    required property PhoneCamera phone
    // A link that names 127.0.0.1: this computer has no network address, and
    // a phone that scanned it would look for the camera page on itself.
    readonly property bool noNetwork: phone.pairUrl !== "" && !phone.linkReachable
    // The last start failed: the QR square says why, with the port and what
    // to do, instead of waiting for a code that will not come.
    readonly property bool startFailed: phone.state === PhoneCamera.NoTls || phone.state === PhoneCamera.IdentityFailed
                                        || phone.state === PhoneCamera.ListenFailed
    // The square shows words instead of a code.
    readonly property bool noCode: phonePopup.noNetwork || phonePopup.startFailed

    // What every control that opens the popup calls: a camera that is not
    // listening starts first, so the popup shows a fresh link and QR code.
    function show() {
        if (!phonePopup.phone.listening)
            phonePopup.phone.start()
        phonePopup.open()
    }

    modal: true
    width: 420
    height: 560
    // Centred over the window (the popup's parent is the window's content).
    anchors.centerIn: parent
    padding: 0

    background: Rectangle {
        color: Theme.glass
        radius: 14
        border.width: 2
        border.color: Theme.edge
    }

    component PopupButton: Button {
        id: button
        property color fill: Theme.sheen
        property color ink: Theme.text
        property color rim: Theme.edge
        contentItem: Text {
            text: button.text
            textFormat: Text.PlainText
            color: button.ink
            opacity: button.enabled ? 1 : 0.45
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 96
            implicitHeight: 32
            radius: 6
            color: button.fill
            border.width: 1
            border.color: button.rim
            opacity: button.enabled ? (button.down ? 0.8 : 1) : 0.45
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "phoneDot"
                width: 10
                height: 10
                radius: 5
                color: phonePopup.phone.connected ? Theme.neon : "#5a4a70"
            }
            Text {
                text: qsTr("Phone camera")
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 16
                color: Theme.text
            }
            Item {
                Layout.fillWidth: true
            }
            Text {
                objectName: "phoneStats"
                visible: phonePopup.phone.connected
                text: phonePopup.phone.resolution + "  " + Math.round(phonePopup.phone.fps) + qsTr(" fps")
                textFormat: Text.PlainText
                color: Theme.neon
            }
        }

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 260
            Layout.preferredHeight: 260
            radius: 10
            // White under a code; without one the square is the popup's own.
            color: phonePopup.noCode ? Theme.void_ : Theme.white
            border.width: phonePopup.noCode ? 1 : 0
            border.color: phonePopup.startFailed ? Theme.danger : Theme.edge
            Image {
                objectName: "phoneQr"
                anchors.centerIn: parent
                width: 244
                height: 244
                visible: !phonePopup.noCode
                source: phonePopup.phone.qrDataUrl
                fillMode: Image.PreserveAspectFit
                smooth: false
            }
            Text {
                objectName: "phoneQrNote"
                anchors.centerIn: parent
                width: parent.width - 40
                visible: phonePopup.phone.qrDataUrl.length === 0 || phonePopup.noCode
                text: phonePopup.startFailed ? phonePopup.phone.status
                      : phonePopup.noNetwork ? qsTr("No network address") : qsTr("starting...")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: phonePopup.startFailed ? Theme.danger : phonePopup.noNetwork ? Theme.dim : Theme.void_
            }
        }

        Text {
            objectName: "phoneHowTo"
            Layout.fillWidth: true
            text: phonePopup.noNetwork
                  ? qsTr("This computer has no network address a phone can reach. Connect it to the Wi-Fi or network your phone is on, then press New link.")
                  : qsTr("Scan with your phone's camera, on the same Wi-Fi. The first time, Safari or Chrome will warn that the connection is not private. That is this PC's own certificate. Tap Show Details, then visit this website, then allow the camera.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: phonePopup.noNetwork ? Theme.danger : Theme.text
        }

        TextField {
            objectName: "phoneLink"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: phonePopup.phone.pairUrl
            // The start of the link in view, not its token's end.
            onTextChanged: cursorPosition = 0
            color: Theme.dim
            font.pixelSize: 11
            background: Rectangle {
                color: Theme.void_
                radius: 6
                border.width: 1
                border.color: Theme.edge
            }
        }

        Text {
            objectName: "phoneStatus"
            Layout.fillWidth: true
            // "Waiting for phone… scan the QR code" while there is no code
            // to scan would contradict the lines above; a failed start is
            // told in the square already.
            visible: !(phonePopup.noNetwork && phonePopup.phone.state === PhoneCamera.Waiting)
                     && !phonePopup.startFailed
            text: phonePopup.phone.status
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.dim
            font.pixelSize: 11
        }

        CheckBox {
            id: inStream
            objectName: "phoneInStream"
            text: qsTr("Show it in the broadcast (bottom-right)")
            checked: phonePopup.phone.overlayInStream
            // The box shows the camera's flag: after the click has set
            // the flag, the box follows it again.
            onToggled: {
                phonePopup.phone.overlayInStream = inStream.checked
                inStream.checked = Qt.binding(() => phonePopup.phone.overlayInStream)
            }
            // Drawn dark with the check in the accent, as the toolbar's
            // boxes are, not as the style's white square.
            palette.base: Theme.void_
            palette.light: Theme.sheen
            palette.text: Theme.neon
            palette.mid: Theme.edge
            contentItem: Text {
                leftPadding: inStream.indicator.width + inStream.spacing
                verticalAlignment: Text.AlignVCenter
                text: inStream.text
                textFormat: Text.PlainText
                color: Theme.text
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PopupButton {
                objectName: "phoneNewLink"
                text: qsTr("New link")
                // A camera that is not listening (its start failed) starts
                // again, which makes the link: a link nothing serves would
                // send the phone nowhere.
                onClicked: phonePopup.phone.listening ? phonePopup.phone.rotateToken() : phonePopup.phone.start()
            }
            Item {
                Layout.fillWidth: true
            }
            PopupButton {
                objectName: "phoneStop"
                text: qsTr("Stop camera")
                enabled: phonePopup.phone.listening
                onClicked: {
                    phonePopup.phone.stop()
                    phonePopup.close()
                }
            }
            PopupButton {
                objectName: "phoneDone"
                text: qsTr("Done")
                fill: Theme.neon
                ink: Theme.void_
                rim: Theme.neon
                onClicked: phonePopup.close()
            }
        }
    }
}
