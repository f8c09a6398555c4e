#pragma once

// Whether this process runs in a Wayland session: WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE says "wayland". There the X display (XWayland, when there
// is one) shows only the windows of X11 programs, so the monitor is captured
// through the desktop portal instead.
bool isWaylandSession();
