#include "host/fatalsignalguard.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

constexpr int kPathCapacity = PATH_MAX;
constexpr int kNameCapacity = 64;
constexpr int kArgumentBlockCapacity = 8192;
constexpr int kMaxArguments = 256;
constexpr int kMaxFrames = 64;
constexpr int kListLineCapacity = 160;
// Room for "/", a name part, up to 20 digits of time and a suffix.
constexpr int kMaxFileNameLength = 2 * kNameCapacity + 20;

// Written once on the installing thread before any handler exists; only read afterwards.
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch lock-free atomics");
std::atomic<bool> g_installed{false};
std::atomic<bool> g_armed{false};
char g_dumpFolder[kPathCapacity];
char g_reportPrefix[kNameCapacity];
char g_reportSuffix[kNameCapacity];
char g_listFileName[kNameCapacity];
char g_executable[kPathCapacity];
char g_argumentBlock[kArgumentBlockCapacity];
char *g_argv[kMaxArguments + 2];
FatalSignalDecision g_decide = nullptr;

// A stack overflow leaves no room on the faulting stack; the handler needs its own.
alignas(16) char g_alternateStack[128 * 1024];

// ---- async-signal-safe helpers -------------------------------------------

// Appends to a fixed buffer; silently truncates, never overruns.
struct Text
{
    char *data;
    int capacity;
    int length = 0;

    void add(const char *s)
    {
        while (*s && length < capacity - 1)
            data[length++] = *s++;
        data[length] = '\0';
    }
    void addChar(char c)
    {
        const char s[2] = {c, '\0'};
        add(s);
    }
    void addDecimal(long long value)
    {
        char digits[24];
        int n = 0;
        // Negative values are formatted digit by digit from the negative side, so LLONG_MIN works.
        const bool negative = value < 0;
        do {
            const int digit = int(value % 10);
            digits[n++] = char('0' + (negative ? -digit : digit));
            value /= 10;
        } while (value != 0);
        if (negative)
            addChar('-');
        while (n > 0)
            addChar(digits[--n]);
    }
    void addHex(unsigned long long value, int minDigits)
    {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0 || n < minDigits);
        add("0x");
        while (n > 0)
            addChar(digits[--n]);
    }
};

void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= size_t(written);
    }
}

void writeText(int fd, const Text &text)
{
    writeAll(fd, text.data, size_t(text.length));
}

const char *signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

qint64 nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void copyFile(const char *path, int toFd)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeAll(toFd, chunk, size_t(n));
    }
    ::close(fd);
}

// What can be taken without reading memory that may hold tokens or stream
// keys: the signal, where it hit, the call stack and the memory map.
void writeReport(int fd, int signalNumber, const siginfo_t *info, qint64 timeMs)
{
    char buffer[512];
    Text text{buffer, sizeof buffer};
    text.add("TavrelStream crash report\ntime-ms: ");
    text.addDecimal(timeMs);
    text.add("\nsignal: ");
    text.addDecimal(signalNumber);
    text.addChar(' ');
    text.add(signalName(signalNumber));
    text.add("\ncode: ");
    text.addDecimal(info ? info->si_code : 0);
    text.add("\naddress: ");
    text.addHex(info ? quintptr(info->si_addr) : 0, int(2 * sizeof(void *)));
    text.add("\nprocess: ");
    text.addDecimal(::getpid());
    text.add("\nthread: ");
    text.addDecimal(long(::syscall(SYS_gettid)));
    text.add("\nbacktrace:\n");
    writeText(fd, text);

    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);

    static const char mapHeader[] = "memory map:\n";
    writeAll(fd, mapHeader, sizeof mapHeader - 1);
    copyFile("/proc/self/maps", fd);
}

// A file of the crash folder opened for writing only when it is a regular
// file: no link is followed, and a FIFO there neither holds the crashing
// process (O_NONBLOCK) nor takes the report. Async-signal-safe.
int openRegularForWriting(const char *path, int flags)
{
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | flags, 0600);
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void buildPath(Text &path, const char *fileName)
{
    path.add(g_dumpFolder);
    path.addChar('/');
    path.add(fileName);
}

// A detached copy of the program: its own session, no inherited descriptors
// or terminal, the same executable, arguments, environment and folder.
void startAgain()
{
    const pid_t pid = ::_Fork(); // unlike fork(), runs no atfork handlers that could take a lock
    if (pid != 0)
        return;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr); // the handler's blocked set must not carry over
    ::setsid();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
    }
    ::close_range(3, ~0u, 0);
    ::execve(g_executable, g_argv, environ);
    ::_exit(127);
}

void endWithDefaultAction(int signalNumber)
{
    struct sigaction defaultAction
    {
    };
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

void onFatalSignal(int signalNumber, siginfo_t *info, void *)
{
    // Exactly one thread records and relaunches. Any other thread that
    // crashes meanwhile waits here: the first one ends the whole process
    // once it is done, and must not be cut short by a second default action.
    if (!g_armed.exchange(false)) {
        for (;;)
            ::pause();
    }

    const qint64 now = nowMs();

    char pathBuffer[kPathCapacity];
    Text path{pathBuffer, sizeof pathBuffer};
    path.add(g_dumpFolder);
    path.addChar('/');
    path.add(g_reportPrefix);
    path.addDecimal(now);
    path.add(g_reportSuffix);
    const int reportFd = openRegularForWriting(pathBuffer, O_CREAT | O_TRUNC);
    if (reportFd >= 0) {
        writeReport(reportFd, signalNumber, info, now);
        ::close(reportFd);
    }

    char line[kListLineCapacity];
    int lineLength = 0;
    const bool relaunch = g_decide(now, signalNumber, line, sizeof line, &lineLength);

    Text listPath{pathBuffer, sizeof pathBuffer};
    buildPath(listPath, g_listFileName);
    const int listFd = openRegularForWriting(pathBuffer, O_APPEND | O_CREAT);
    const bool hasLine = lineLength > 0 && lineLength <= int(sizeof line);
    if (listFd >= 0) {
        if (hasLine)
            writeAll(listFd, line, size_t(lineLength)); // one write: an appended line is never interleaved
        ::close(listFd);
    } else if (hasLine) {
        // A FIFO, a link or a folder where the list belongs is left alone;
        // the crash is told on standard error (the session's log) instead
        // of being lost without a word.
        static const char before[] = "crash guard: cannot append to ";
        static const char after[] = " (not a regular file); the crash: ";
        writeAll(STDERR_FILENO, before, sizeof before - 1);
        writeAll(STDERR_FILENO, pathBuffer, size_t(listPath.length));
        writeAll(STDERR_FILENO, after, sizeof after - 1);
        writeAll(STDERR_FILENO, line, size_t(lineLength));
    }

    if (relaunch)
        startAgain();
    endWithDefaultAction(signalNumber);
}

bool copyInto(char *buffer, int capacity, const QByteArray &value)
{
    if (value.size() >= capacity || value.contains('\0'))
        return false;
    std::memcpy(buffer, value.constData(), size_t(value.size()));
    buffer[value.size()] = '\0';
    return true;
}

bool prepareArguments(const QByteArray &executable, const QList<QByteArray> &arguments)
{
    if (arguments.size() > kMaxArguments)
        return false;
    int used = 0;
    int count = 0;
    const auto append = [&](const QByteArray &value) {
        if (value.contains('\0') || used + value.size() + 1 > kArgumentBlockCapacity)
            return false;
        char *start = g_argumentBlock + used;
        std::memcpy(start, value.constData(), size_t(value.size()));
        start[value.size()] = '\0';
        used += value.size() + 1;
        g_argv[count++] = start;
        return true;
    };
    if (!append(executable))
        return false;
    for (const QByteArray &argument : arguments) {
        if (!append(argument))
            return false;
    }
    g_argv[count] = nullptr;
    return true;
}

} // namespace

bool installFatalSignalGuard(const FatalSignalGuardSetup &setup)
{
    if (!setup.decide || g_installed.load())
        return false;
    const qsizetype longestName =
        qMax(setup.reportPrefix.size() + 20 + setup.reportSuffix.size(), setup.listFileName.size());
    if (setup.dumpFolder.isEmpty() || longestName > kMaxFileNameLength ||
        setup.dumpFolder.size() + 1 + longestName >= kPathCapacity)
        return false;
    if (!copyInto(g_dumpFolder, kPathCapacity, setup.dumpFolder) ||
        !copyInto(g_reportPrefix, kNameCapacity, setup.reportPrefix) ||
        !copyInto(g_reportSuffix, kNameCapacity, setup.reportSuffix) ||
        !copyInto(g_listFileName, kNameCapacity, setup.listFileName) ||
        !copyInto(g_executable, kPathCapacity, setup.executable) || setup.executable.isEmpty() ||
        !prepareArguments(setup.executable, setup.arguments))
        return false;
    g_decide = setup.decide;

    // backtrace() loads the unwinder on first use (dlopen and malloc): do that now, not in the handler.
    void *warmUp[2];
    ::backtrace(warmUp, 2);

    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    if (::sigaltstack(&stack, nullptr) != 0)
        return false;

    struct sigaction action
    {
    };
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kFatalSignals)
        sigaddset(&action.sa_mask, signalNumber); // a second fault during handling ends the process at once

    g_armed.store(true);
    g_installed.store(true);
    for (const int signalNumber : kFatalSignals)
        ::sigaction(signalNumber, &action, nullptr);
    return true;
}
