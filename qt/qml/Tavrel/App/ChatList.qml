import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A chat's message list in its frame. The service's message list is
// mirrored into a ListModel entry by entry: handing the view a new list
// each time would rebuild every delegate and jump the view to its top, so a
// streamer reading back with `follow` off would lose their place.
Rectangle {
    id: root

    // The service's messages, oldest first.
    property var messages: []
    property bool follow: true
    // Shown centred while the list is empty.
    property string emptyText: ""
    // One entry as its line, and the key that tells entries apart.
    property var lineOf: function (m) {
        const stamp = m.timestamp ? "[" + m.timestamp + "] " : ""
        return stamp + (m.user === undefined ? "" : m.user) + ": " + (m.text === undefined ? "" : m.text)
    }
    property var keyOf: function (m) {
        return m.id ? "id:" + m.id : "m:" + m.timestamp + "\u0001" + m.user + "\u0001" + m.text
    }

    readonly property alias view: list
    readonly property alias count: mirror.count

    Layout.fillWidth: true
    Layout.fillHeight: true
    Layout.minimumHeight: 100
    color: Theme.void_
    radius: 8
    border.width: 1
    border.color: Theme.sheen
    clip: true

    ListModel {
        id: mirror
    }

    // Brings the mirror in line with `messages`: drops what left the front
    // (the service keeps a bounded list), appends what is new, and rebuilds
    // only when the two no longer share their order (a cleared list).
    function sync() {
        const source = root.messages ? root.messages : []
        if (source.length === 0) { // qmllint disable compiler
            mirror.clear()
            return
        }
        const keys = new Set()
        for (let i = 0; i < source.length; ++i)
            keys.add(root.keyOf(source[i]))
        let dropped = 0
        while (dropped < mirror.count && !keys.has(mirror.get(dropped).key))
            ++dropped
        if (dropped > 0)
            mirror.remove(0, dropped)
        let same = mirror.count <= source.length
        for (let i = 0; same && i < mirror.count; ++i)
            same = mirror.get(i).key === root.keyOf(source[i])
        if (!same)
            mirror.clear()
        for (let i = mirror.count; i < source.length; ++i)
            mirror.append({ key: root.keyOf(source[i]), line: String(root.lineOf(source[i])) })
    }

    onMessagesChanged: sync()
    Component.onCompleted: sync()

    // Follow may be switched off between a burst's arrival and this turn
    // (the operator stops following as messages pour in): then the view
    // stays where they are reading.
    Timer {
        id: followTimer
        interval: 0
        onTriggered: {
            if (root.follow)
                list.positionViewAtEnd()
        }
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8
        clip: true
        model: mirror
        ScrollBar.vertical: ScrollBar {}
        // Follows the newest message once the change has been laid out.
        onCountChanged: {
            if (root.follow)
                followTimer.restart()
        }
        delegate: Label {
            required property string line
            width: ListView.view.width - 12
            text: line
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            // Delegates have no view of this item's properties: the shared palette.
            color: Theme.text
        }
    }

    Label {
        anchors.centerIn: parent
        width: parent.width - 24
        visible: mirror.count === 0
        text: root.emptyText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.dim
    }
}
