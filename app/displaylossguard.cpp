#include "app/displaylossguard.h"

#include "app/commandline.h"
#include "core/logcategories.h"
#include "host/xlibconnectionloss.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {
QtMessageHandler g_previousHandler = nullptr;
QMutex g_stopMutex;
std::function<void()> g_stopWorkers; // guarded by g_stopMutex
std::atomic<bool> g_handling{false};
std::atomic<bool> g_stopped{false};
std::atomic<bool> g_exiting{false};
// Set while the Xlib layer reports a loss, so the message handler leaves
// the report to it.
thread_local bool t_inXlibReport = false;

void log(const QString &text)
{
    // Straight to the handler we chained: a message emitted from inside a
    // message handler would bypass the log file.
    if (g_previousHandler) {
        QMessageLogContext context;
        context.category = lcShell().categoryName();
        g_previousHandler(QtWarningMsg, context, text);
    }
}

[[noreturn]] void exitNow(const QString &why)
{
    if (!g_exiting.exchange(true)) {
        log(why);
        CommandLine::printError(why);
        std::fflush(nullptr);
        // Not exit(): its handlers would run under threads we do not own (the
        // scene graph's, the X event reader), which is the crash this avoids.
        ::_exit(1);
    }
    for (;;) // another thread is ending the process
        QThread::sleep(1);
}

std::function<void()> stopWorkers()
{
    QMutexLocker lock(&g_stopMutex);
    return g_stopWorkers;
}

// On the GUI thread, which owns the workers.
[[noreturn]] void stopOnGuiThreadAndExit()
{
    const std::function<void()> stop = stopWorkers();
    if (stop && !g_stopped.exchange(true))
        stop();
    exitNow(QStringLiteral("Display lost: workers stopped, exiting with code 1"));
}

QString threadName()
{
    QThread *thread = QThread::currentThread();
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && thread == app->thread())
        return QStringLiteral("the GUI thread");
    if (!thread->objectName().isEmpty())
        return thread->objectName();
    return QString::fromLatin1(thread->metaObject()->className());
}

// Every thread that meets the dead display comes here. Only a thread other
// than the GUI's, and only when Xlib lets it carry on, returns.
void displayLost(const QString &why, bool mayReturn)
{
    const bool first = !g_handling.exchange(true);
    if (first)
        log(QStringLiteral("Display lost (%1, seen on %2): stopping the capture, the encoders and the audio")
                .arg(why, threadName()));
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        exitNow(QStringLiteral("Display lost: exiting with code 1"));
    if (QThread::currentThread() == app->thread())
        stopOnGuiThreadAndExit();
    if (first) {
        // The workers belong to the GUI thread. The render thread seeing the
        // loss first returns to its loop, so the GUI thread, which waits for
        // it at every frame, gets to the stop. Should it be stuck all the
        // same, the process ends after a bounded wait: what was recorded
        // until the last fragment is on disk either way.
        QMetaObject::invokeMethod(
            app, [] { stopOnGuiThreadAndExit(); }, Qt::QueuedConnection);
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDisplayLossStopWaitMs));
            exitNow(QStringLiteral("Display lost: the workers did not stop within %1 ms, exiting with code 1")
                        .arg(kDisplayLossStopWaitMs));
        }).detach();
    }
    if (mayReturn)
        return;
    for (;;) // the thread that handles it ends the process
        QThread::sleep(1);
}

void onXlibConnectionLost(const QString &why, bool mayReturn)
{
    t_inXlibReport = true;
    displayLost(why, mayReturn);
    t_inXlibReport = false;
}

void guardHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    // Qt's X11 plugin says this and then calls exit(): it must not return.
    if (type == QtWarningMsg && !t_inXlibReport && isDisplayLossMessage(message))
        displayLost(QStringLiteral("X11 connection broke"), false);
}
} // namespace

bool isDisplayLossMessage(const QString &message)
{
    return message.startsWith(u"The X11 connection broke");
}

void installDisplayLossGuard(std::function<void()> stopWorkers)
{
    {
        QMutexLocker lock(&g_stopMutex);
        g_stopWorkers = std::move(stopWorkers);
    }
    static const bool installed = [] {
        g_previousHandler = qInstallMessageHandler(guardHandler);
        if (!installXlibConnectionLossHandler(onXlibConnectionLost))
            qCInfo(lcShell, "display-loss guard: not on X11 through Xlib; Qt's own handling stays");
        return true;
    }();
    Q_UNUSED(installed);
}
