/*
 * Keeps one registry of excluded native window ids for the whole process behind a mutex, plus an
 * atomic flag that the grabber sets. apply records the id first and only then reports whether the
 * grabber will act on it.
 */
#include "host/captureexclusion.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWindow>

#include <atomic>
#include <cerrno>

namespace {
QMutex g_mutex;
QList<quintptr> g_excluded;
std::atomic<bool> g_honoured{false};
} // namespace

bool CaptureExclusion::apply(QWindow *window, bool exclude, unsigned long *errorCode)
{
    if (!window) {
        if (errorCode)
            *errorCode = EINVAL;
        return false;
    }
    // The id is registered even when false is returned below, so a grabber that announces itself
    // later already finds it.
    applyToWindowId(quintptr(window->winId()), exclude);
    // Including a window needs nothing from the grabber; excluding does.
    if (exclude && !g_honoured.load()) {
        if (errorCode)
            *errorCode = ENOSYS;
        return false;
    }
    if (errorCode)
        *errorCode = 0;
    return true;
}

void CaptureExclusion::applyToWindowId(quintptr windowId, bool exclude)
{
    QMutexLocker lock(&g_mutex);
    // Removing first keeps each id in the list at most once: repeated excludes add no duplicates,
    // and one include clears it.
    g_excluded.removeAll(windowId);
    if (exclude)
        g_excluded.append(windowId);
}

QList<quintptr> CaptureExclusion::excludedWindowIds()
{
    QMutexLocker lock(&g_mutex);
    // Returns a copy, so the grabber walks the list without holding the lock.
    return g_excluded;
}

void CaptureExclusion::setGrabberHonoursExclusion(bool honoured)
{
    g_honoured.store(honoured);
}

bool CaptureExclusion::grabberHonoursExclusion()
{
    return g_honoured.load();
}
