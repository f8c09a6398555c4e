#include "displaylossguard.h"

#include "app/logcategories.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {
QtMessageHandler g_previousHandler = nullptr;
QMutex g_stopMutex;
std::function<void()> g_stopWorkers; // guarded by g_stopMutex
std::atomic<bool> g_handling{false};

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

[[noreturn]] void stopAndExit()
{
    std::function<void()> stop;
    {
        QMutexLocker lock(&g_stopMutex);
        stop = g_stopWorkers;
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (stop && app) {
        if (QThread::currentThread() == app->thread()) {
            stop();
        } else {
            // Seen on another thread (a GL or X thread): the workers belong to
            // the GUI thread. It may itself be stuck on the dead display, so
            // the wait is bounded; what was recorded until the last fragment
            // is on disk either way.
            auto done = std::make_shared<QSemaphore>();
            QMetaObject::invokeMethod(
                app,
                [stop, done] {
                    stop();
                    done->release();
                },
                Qt::QueuedConnection);
            done->tryAcquire(1, kDisplayLossStopWaitMs);
        }
    }
    log(QStringLiteral("Display lost: workers stopped, exiting with code 1"));
    std::fflush(nullptr);
    // Not exit(): its handlers would run under threads we do not own (the
    // scene graph's, the X event reader), which is the crash this avoids.
    ::_exit(1);
}

void guardHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    if (type == QtWarningMsg && isDisplayLossMessage(message) && !g_handling.exchange(true)) {
        log(QStringLiteral("Display lost: stopping the capture, the encoders and the audio"));
        stopAndExit();
    }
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
        return true;
    }();
    Q_UNUSED(installed);
}
