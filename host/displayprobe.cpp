#include "host/displayprobe.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The X server's socket, e.g. "/tmp/.X11-unix/X0"; empty when unknown.
char g_socketPath[sizeof(sockaddr_un::sun_path)] = {};

// Connects to the path, or with `abstract` to the same name in Linux's
// abstract namespace (where X servers listen too).
bool answers(bool abstract) noexcept
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // cannot tell: assume it is there
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = ::strlen(g_socketPath);
    const size_t offset = abstract ? 1 : 0; // the abstract name starts with a zero byte
    ::memcpy(address.sun_path + offset, g_socketPath, length);
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + offset + length + (abstract ? 0 : 1));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0;
    ::close(fd);
    return connected;
}
} // namespace

void prepareDisplayProbe()
{
    g_socketPath[0] = '\0';
    // ":N", ":N.S", "unix:N" name a local server; "host:N" a remote one.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype colon = display.lastIndexOf(':');
    if (colon < 0)
        return;
    const QByteArray host = display.left(colon);
    if (!host.isEmpty() && host != "unix")
        return;
    const QByteArray number = display.mid(colon + 1).split('.').first();
    bool ok = false;
    number.toUInt(&ok);
    if (!ok)
        return;
    const QByteArray path = "/tmp/.X11-unix/X" + number;
    if (size_t(path.size()) + 2 > sizeof g_socketPath)
        return;
    ::memcpy(g_socketPath, path.constData(), size_t(path.size()) + 1);
}

bool displayGone() noexcept
{
    if (g_socketPath[0] == '\0')
        return false;
    return !answers(true) && !answers(false);
}
