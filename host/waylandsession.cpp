/*
 * Either variable alone is enough; an empty WAYLAND_DISPLAY counts as unset.
 */
#include "host/waylandsession.h"

#include <QtGlobal>

bool isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland";
}
