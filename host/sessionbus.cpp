#include "host/sessionbus.h"

#include <QByteArray>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

namespace sessionbus {

bool isNamed()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // The same test libdbus and GLib make before they fall back to autolaunch.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    struct stat info
    {
    };
    return ::stat((runtime + "/bus").constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

QDBusConnection connection()
{
    // A connection by no name is one that never connected.
    return isNamed() ? QDBusConnection::sessionBus() : QDBusConnection(QString());
}

} // namespace sessionbus
