#include "host/quitsignalwatcher.h"

#include "core/logcategories.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_taken{false};
int g_pipe[2] = {-1, -1}; // read end, write end
struct sigaction g_previous[sizeof kQuitSignals / sizeof kQuitSignals[0]];

// Ends the process when a quit signal is not taken in time. Its expiry runs
// on a thread of its own, so a stuck watcher thread cannot hold it up.
timer_t g_unansweredTimer = {};
bool g_unansweredTimerMade = false;
struct itimerspec g_unansweredDelay = {};
std::atomic<int> g_unansweredSignal{0};

void onUnansweredQuit(union sigval)
{
    static const char note[] = "tavrelstream: a quit signal was not taken in time; ending at once\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    // Not endProcess(): flushing the C streams could wait forever on a lock
    // the stuck thread holds. Every log line is already on disk.
    ::_exit(128 + g_unansweredSignal.load());
}

void disarmUnansweredTimer()
{
    if (!g_unansweredTimerMade)
        return;
    const struct itimerspec off = {};
    ::timer_settime(g_unansweredTimer, 0, &off, nullptr);
    g_unansweredSignal.store(0);
}

void onQuitSignal(int signalNumber)
{
    const int savedErrno = errno; // the interrupted code may be reading errno
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // timer_settime is async-signal-safe; the first unanswered signal arms it.
    int none = 0;
    if (g_unansweredTimerMade && g_unansweredSignal.compare_exchange_strong(none, signalNumber))
        ::timer_settime(g_unansweredTimer, 0, &g_unansweredDelay, nullptr);
    errno = savedErrno;
}

void makeUnansweredTimer(int unansweredQuitMs)
{
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = onUnansweredQuit;
    g_unansweredDelay = {};
    g_unansweredDelay.it_value.tv_sec = unansweredQuitMs / 1000;
    g_unansweredDelay.it_value.tv_nsec = long(unansweredQuitMs % 1000) * 1000000L;
    g_unansweredSignal.store(0);
    g_unansweredTimerMade = ::timer_create(CLOCK_MONOTONIC, &event, &g_unansweredTimer) == 0;
    if (!g_unansweredTimerMade)
        qCWarning(lcShell, "shell: no time limit for answering quit signals: %s", strerror(errno));
}
} // namespace

QuitSignalWatcher::QuitSignalWatcher(QObject *parent, int unansweredQuitMs) : QObject(parent)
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
    makeUnansweredTimer(qMax(1, unansweredQuitMs));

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
    if (g_unansweredTimerMade) {
        ::timer_delete(g_unansweredTimer);
        g_unansweredTimerMade = false;
    }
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
        // Taken: the normal shut-down runs from here, however long it needs.
        disarmUnansweredTimer();
        for (ssize_t i = 0; i < n; ++i)
            emit quitRequested(int(bytes[i]));
    }
}
