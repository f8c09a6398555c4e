#include "host/tcpsockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

qint64 unreadSocketBytes(qintptr descriptor)
{
    if (descriptor < 0)
        return 0;
    int bytes = 0;
    return ::ioctl(int(descriptor), FIONREAD, &bytes) == 0 ? qint64(bytes) : 0;
}

bool deferAcceptUntilData(qintptr listeningDescriptor, int seconds)
{
    if (listeningDescriptor < 0)
        return false;
    return ::setsockopt(int(listeningDescriptor), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}
