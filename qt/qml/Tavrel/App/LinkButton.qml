import QtQuick

// A button that opens a web page of the platform in the default browser.
// Only https addresses on the listed hosts are opened: the address may come
// from a service's reply, and the desktop's opener would also run file:
// and other addresses.
ActionButton {
    id: control

    property string url
    // Host names, lower case, matched exactly.
    property var allowedHosts: []

    // The host of an https address without user info, or "" for any other.
    function httpsHost(address) { // qmllint disable compiler
        const m = /^https:\/\/([A-Za-z0-9.-]+)(:443)?(?=[\/?#]|$)/.exec(String(address)) // qmllint disable compiler
        return m ? m[1].toLowerCase() : ""
    }
    function allows(address) { // qmllint disable compiler
        const host = httpsHost(address)
        return host !== "" && control.allowedHosts.indexOf(host) >= 0 // qmllint disable compiler
    }

    onClicked: {
        if (allows(control.url))
            Qt.openUrlExternally(control.url)
        else
            console.warn("Not opening a link outside the allowed web pages")
    }
}
