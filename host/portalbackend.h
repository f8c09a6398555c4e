#pragma once

#include <QString>

// The desktop portal's back end that shares this desktop's screen: the
// portal (xdg-desktop-portal) passes every screen-cast request on to it, and
// fails the request when it is not running. Which one a desktop uses is
// written in the portals' description files (<name>.portal, read the way
// the portal reads them); a desktop without one gets the back end its name
// suggests.
struct PortalBackEnd
{
    QString busName; // e.g. "org.freedesktop.impl.portal.desktop.wlr"; empty when not known
    QString package; // as Debian names it, e.g. "xdg-desktop-portal-wlr"; a description when not known

    // For the desktop named by XDG_CURRENT_DESKTOP.
    static PortalBackEnd forThisDesktop();
    // Whether the back end holds its name on the session bus now; true when
    // the name is not known (nothing to tell).
    bool running() const;
};
