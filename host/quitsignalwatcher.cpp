#include "host/quitsignalwatcher.h"

#include "core/logcategories.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_taken{false};
int g_pipe[2] = {-1, -1}; // read end, write end
struct sigaction g_previous[sizeof kQuitSignals / sizeof kQuitSignals[0]];

void onQuitSignal(int signalNumber)
{
    const int savedErrno = errno; // the interrupted code may be reading errno
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}
} // namespace

QuitSignalWatcher::QuitSignalWatcher(QObject *parent) : QObject(parent)
{
    if (g_taken.exchange(true))
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcShell, "shell: no pipe for the quit signals: %s", strerror(errno));
        g_taken.store(false);
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignalWatcher::readSignals);

    struct sigaction action
    {
    };
    action.sa_handler = onQuitSignal;
    // SA_RESTART: system calls interrupted elsewhere go on; SA_RESETHAND: a
    // second signal of the kind is not caught again.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kQuitSignals / sizeof kQuitSignals[0]; ++i)
        ::sigaction(kQuitSignals[i], &action, &g_previous[i]);
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    if (!m_notifier)
        return;
    for (size_t i = 0; i < sizeof kQuitSignals / sizeof kQuitSignals[0]; ++i)
        ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_taken.store(false);
}

QString QuitSignalWatcher::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

void QuitSignalWatcher::readSignals()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit quitRequested(int(bytes[i]));
    }
}
