#include "host/sessionbus.h"

#include <QAccessible>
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

void keepAccessibilityFromStartingOne()
{
    // An address the user set is the bridge's to use: it asks no session bus then.
    if (isNamed() || !qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS"))
        return;
    // Given an address, the bridge connects there and asks the session bus
    // nothing. No bus listens on a device file: the connection fails at once.
    qputenv("AT_SPI_BUS_ADDRESS", "unix:path=/dev/null");
    // The first question makes the platform's bridge, which reads the
    // address once.
    (void)QAccessible::isActive();
    qunsetenv("AT_SPI_BUS_ADDRESS");
}

} // namespace sessionbus
