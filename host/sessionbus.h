#pragma once

#include <QDBusConnection>

// Whether this session names a D-Bus session bus: DBUS_SESSION_BUS_ADDRESS,
// or the user's bus socket at $XDG_RUNTIME_DIR/bus (a systemd user session).
//
// Without either, libdbus (Qt D-Bus) and GLib (libsecret) start a bus of
// their own at the first use ("autolaunch", on an X display): dbus-launch and
// a dbus-daemon, and then whatever that bus activates, such as
// gnome-keyring-daemon. They outlive the program and belong to no session.
// What can do without the bus asks this first and leaves the bus alone.
namespace sessionbus {

bool isNamed();
// The session bus when the session names one; else a connection that is
// not connected, where QDBusConnection::sessionBus() would start a bus.
QDBusConnection connection();

// Qt's accessibility bridge (AT-SPI) asks the session bus where the
// accessibility bus is, the first time anything asks whether accessibility
// is on (the first Qt Quick item does). Where the session names no bus,
// that question would start one; without a session bus no screen reader
// can reach the program anyway. Call once the application object exists,
// before the first window: the bridge is made now, pointed at an address
// that leads nowhere, and asks nothing more. Programs started later see the
// environment as the session gave it.
void keepAccessibilityFromStartingOne();

} // namespace sessionbus
