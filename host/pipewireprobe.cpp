#include "host/pipewireprobe.h"

#include "host/pipewireclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How often a wait for the reply looks at the cancel flag.
constexpr int kCancelCheckMs = 50;

bool socketFileExists(const QString &path)
{
    struct stat info; // filled by lstat
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// One probe's connection, and what came back on it; each callback below
// runs on the probing thread, inside pw_loop_iterate().
struct Connection : PipeWireClient
{
    int pendingSeq = 0;
    bool replied = false;
    bool broken = false;
    QString brokenWhy;
};

Connection *of(void *data)
{
    return static_cast<Connection *>(data);
}

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void *data, uint32_t id, int seq) {
        if (id == PW_ID_CORE && seq == of(data)->pendingSeq)
            of(data)->replied = true;
    };
    e.error = [](void *data, uint32_t id, int, int res, const char *message) {
        if (id != PW_ID_CORE)
            return;
        of(data)->broken = true;
        of(data)->brokenWhy =
            res == -EPIPE ? QStringLiteral("the connection was closed") : QString::fromUtf8(message ? message : "");
    };
    return e;
}();

// What a connection of our own to the socket gets: 0, or the errno.
int connectError(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    const int error = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Why libpipewire could not connect. Its errno says "Host is down" for
// any socket it cannot connect to, so the socket's path is looked at, and
// connected to, here.
PipeWireProbe::Result connectFailure(int pipeWireError, const QString &path)
{
    PipeWireProbe::Result result;
    result.socketPath = path;
    result.detail = QString::fromLocal8Bit(strerror(pipeWireError));
    if (!socketFileExists(path)) {
        result.finding = PipeWireProbe::Finding::SocketMissing;
        return result;
    }
    const int error = connectError(path);
    if (error != 0)
        result.detail = QString::fromLocal8Bit(strerror(error));
    if (error == ECONNREFUSED)
        result.finding = PipeWireProbe::Finding::NothingListens;
    else if (error == EAGAIN)
        result.finding = PipeWireProbe::Finding::NoAnswer; // its queue of connections is full
    else
        result.finding = PipeWireProbe::Finding::Unreachable;
    return result;
}

} // namespace

QString PipeWireProbe::socketPath()
{
    QString name = qEnvironmentVariable("PIPEWIRE_REMOTE");
    if (name.isEmpty())
        name = QStringLiteral("pipewire-0");
    if (name.startsWith(u'/'))
        return name;
    QString folder = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    if (folder.isEmpty())
        folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return QDir(folder).filePath(name);
}

PipeWireProbe::Result PipeWireProbe::ask(const std::atomic<bool> *cancel, int answerLimitMs)
{
    PipeWireClient::initOnce();
    Result result;
    result.socketPath = socketPath();
    // A loop and a connection of the probe's own: the portal's descriptor
    // leads to the same daemon, but a back end whose PipeWire has gone never
    // answers the request that would give it.
    Connection c;
    c.loop = pw_loop_new(nullptr);
    if (!c.loop) {
        result.detail = QStringLiteral("cannot set up PipeWire");
        return result;
    }
    pw_loop_enter(c.loop);
    c.entered = true;
    c.context = pw_context_new(c.loop, nullptr, 0);
    if (!c.context) {
        result.detail = QStringLiteral("cannot set up PipeWire");
        return result;
    }
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (!c.core)
        return connectFailure(errno, result.socketPath);
    pw_core_add_listener(c.core, &c.coreListener, &kCoreEvents, &c);
    c.pendingSeq = pw_core_sync(c.core, PW_ID_CORE, 0);

    QElapsedTimer waited;
    waited.start();
    while (!c.replied && !c.broken) {
        if (cancel && cancel->load()) {
            result.finding = Finding::Cancelled;
            return result;
        }
        const qint64 remainingMs = answerLimitMs - waited.elapsed();
        if (remainingMs <= 0)
            break;
        pw_loop_iterate(c.loop, int(std::min<qint64>(remainingMs, kCancelCheckMs)));
    }
    if (c.replied) {
        result.finding = Finding::Answers;
    } else {
        result.finding = Finding::NoAnswer;
        result.detail = c.broken ? c.brokenWhy : QStringLiteral("no reply within %1 s").arg(answerLimitMs / 1000.0);
    }
    return result;
}
