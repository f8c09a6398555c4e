pragma ComponentBehavior: Bound

import QtQuick
import Tavrel.Backend

// Ctrl+Alt+1 .. Ctrl+Alt+8 move the camera (webcam or phone) to one of the
// capture's eight positions, from any window of the application.
QtObject {
    id: hotkeys

    required property DesktopDuplicator screenCapture

    property Instantiator keys: Instantiator {
        model: 8
        delegate: Shortcut {
            required property int index
            sequence: "Ctrl+Alt+" + (index + 1)
            context: Qt.ApplicationShortcut
            onActivated: hotkeys.screenCapture.overlayLayout = index
        }
    }
}
