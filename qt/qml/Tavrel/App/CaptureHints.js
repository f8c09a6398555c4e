.pragma library

// What the controls that keep TavrelStream's window out of its own capture
// say on hover. The toolbar's box, the sources rail's chip and the Stream
// menu's entry are one setting: they say it in the same words.

// Why no control can keep the window out on a Wayland desktop.
function notOnWayland() {
    return qsTr("Not possible on a Wayland desktop: it shares the whole screen, TavrelStream's window too. Keep the window on another monitor, or share the output window instead")
}

// `possible`: not on a Wayland desktop; `affinityOk`: the window system took
// the last request; `hidden`: the operator's choice.
function hideFromCapture(possible, affinityOk, hidden) {
    if (!possible)
        return notOnWayland()
    if (!affinityOk)
        return qsTr("TavrelStream could not be left out of its own capture and may appear in the stream")
    return hidden ? qsTr("TavrelStream is left out of its own stream; other capture programs on X11 still see it")
                  : qsTr("TavrelStream shows up in captures and screen shares, including its own")
}
