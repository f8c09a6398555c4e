// A program that uses the sound server the way the application does (Qt
// Multimedia's device list, and optionally our own capture) and then ends,
// watching every libpulse disconnect on the way out.
//
//   processend_helper return|end <exit code> [--own-capture]
//
// "return" returns from main; "end" ends through endProcess. Standard output
// gets "inputs listed" and, without a line end, "helper: done" (text an
// ending must not lose). Standard error gets one line per disconnect of a
// sound-server connection that was made without its main loop's lock
// ("disconnect without the loop lock") and one per disconnect after main
// ("disconnect after main"). The race such an unlocked disconnect opens is
// widened here (the loop thread frees slowly meanwhile), so that it ends in
// libpulse's abort instead of only now and then.
//
// The pa_* functions below replace libpulse's own for the whole process
// (a program's definitions come first in symbol lookup) and pass each call on.

#include "host/processend.h"
#include "host/pulseaudioinput.h"

#include <QAudioDevice>
#include <QGuiApplication>
#include <QMediaDevices>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

struct pa_context;
struct pa_threaded_mainloop;

namespace {
std::atomic<bool> g_mainDone{false};
std::atomic<bool> g_widenRace{false};
thread_local int t_loopLocks = 0; // pa_threaded_mainloop_lock calls held by this thread

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// libpulse runs its callbacks on this thread with the lock held.
bool onLoopThread()
{
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::strcmp(name, "threaded-ml") == 0;
}
} // namespace

extern "C" void pa_threaded_mainloop_lock(pa_threaded_mainloop *loop)
{
    static const auto real = next<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_lock");
    real(loop);
    ++t_loopLocks;
}

extern "C" void pa_threaded_mainloop_unlock(pa_threaded_mainloop *loop)
{
    static const auto real = next<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_unlock");
    --t_loopLocks;
    real(loop);
}

extern "C" void pa_context_disconnect(pa_context *context)
{
    static const auto real = next<void (*)(pa_context *)>("pa_context_disconnect");
    if (g_mainDone.load())
        std::fprintf(stderr, "disconnect after main\n");
    if (t_loopLocks == 0 && !onLoopThread()) {
        std::fprintf(stderr, "disconnect without the loop lock\n");
        g_widenRace.store(true);
    }
    real(context);
}

extern "C" void pa_xfree(void *p)
{
    static const auto real = next<void (*)(void *)>("pa_xfree");
    if (g_widenRace.load() && onLoopThread())
        ::usleep(20000);
    real(p);
}

namespace {
int run(int argc, char **argv, bool ownCapture)
{
    QGuiApplication app(argc, argv);
    if (ownCapture) {
        const std::atomic<bool> stop{false};
        PulseAudioInput::devices(false);
        PulseAudioInput input;
        if (!input.connect(stop) || !input.selectSource(QString(), false, stop) || !input.startRecording(stop)) {
            std::fprintf(stderr, "own capture failed at step %d\n", int(input.failedStep()));
            return 2;
        }
        input.waitForPacket(200);
    }
    // Qt's audio device list keeps a connection to the sound server until
    // the library is unloaded.
    QMediaDevices::audioInputs();
    std::printf("inputs listed\nhelper: done");
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const bool end = std::strcmp(argv[1], "end") == 0;
    const int exitCode = std::atoi(argv[2]);
    const bool ownCapture = argc > 3 && std::strcmp(argv[3], "--own-capture") == 0;
    const int ran = run(argc, argv, ownCapture);
    g_mainDone.store(true);
    const int code = ran != 0 ? ran : exitCode;
    if (end)
        endProcess(code);
    return code;
}
