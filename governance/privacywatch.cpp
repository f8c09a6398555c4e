#include "governance/privacywatch.h"

#include "core/logcategories.h"
#include "governance/policyengine.h"
#include "host/foregroundwindow.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <utility>

PrivacyWatch::PrivacyWatch(int pollMs, const QByteArray &display, QObject *parent) : QObject(parent)
{
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("privacy watch"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    // Deleted on its own thread as that ends, with the X connection's socket
    // notifier, which must not be touched from another thread.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    if (!m_thread->isRunning()) {
        qCWarning(lcGovernor,
                  "Privacy rule: the window watch could not start a thread; protected windows are not masked");
        delete m_worker; // its thread never ran, so it belongs to none
        m_worker = nullptr;
        return;
    }
    QMetaObject::invokeMethod(
        m_worker,
        [this, display, pollMs] {
            m_foreground = new ForegroundWindow(display, m_worker);
            connect(m_foreground, &ForegroundWindow::changed, m_worker, [this] { check(false, false); });
            // Besides the reported changes: a mask the operator lifted while
            // a protected window stays in front goes up again within a poll,
            // and a display that went away is connected again.
            m_poll = new QTimer(m_worker);
            m_poll->setInterval(pollMs);
            connect(m_poll, &QTimer::timeout, m_worker, [this] { check(false, false); });
            m_poll->start();
        },
        Qt::BlockingQueuedConnection);
}

PrivacyWatch::~PrivacyWatch()
{
    m_thread->quit();
    m_thread->wait();
}

void PrivacyWatch::setTarget(MaskFlag mask, const QStringList &keywords)
{
    QMutexLocker lock(&m_mutex);
    m_mask = std::move(mask);
    m_keywords = keywords;
}

void PrivacyWatch::checkNow(bool ruleMasked)
{
    // The watch's thread never waits for this one, so this wait ends.
    if (m_thread->isRunning())
        QMetaObject::invokeMethod(
            m_worker, [this, ruleMasked] { check(true, ruleMasked); }, Qt::BlockingQueuedConnection);
}

QList<PrivacyWatch::Outcome> PrivacyWatch::takeOutcomes()
{
    QMutexLocker lock(&m_mutex);
    m_outcomesPosted = false;
    return std::exchange(m_outcomes, {});
}

void PrivacyWatch::stopPolling()
{
    if (m_thread->isRunning())
        QMetaObject::invokeMethod(
            m_worker, [this] { m_poll->stop(); }, Qt::BlockingQueuedConnection);
}

// Every decision of the watch is made here, on its thread, one at a time:
// a lift never crosses a raise for a window that has just come to the front.
void PrivacyWatch::check(bool mayUnmask, bool ruleMasked)
{
    // The X server is asked before the lock is taken: the GUI thread never
    // waits for the X server through it.
    const std::optional<QString> title = m_foreground->title();
    // A window in front that cannot be read (the desktop too busy to answer
    // in time, or gone) is no reason to lift a mask: the protected window may
    // well still be there. The mask stays as it is until a read answers.
    if (!title) {
        // Where no window can be seen at all, that was said once already.
        if (!std::exchange(m_unreadable, true) && ForegroundWindow::seesWindows())
            qCWarning(lcGovernor, "Privacy rule: cannot read the window in front; the mask stays as it is");
        return;
    }
    if (std::exchange(m_unreadable, false) && ForegroundWindow::seesWindows())
        qCInfo(lcGovernor, "Privacy rule: reads the window in front again");
    QMutexLocker lock(&m_mutex);
    if (!m_mask)
        return;
    if (containsKeyword(*title, m_keywords)) {
        bool off = false;
        if (m_mask->compare_exchange_strong(off, true))
            record(Change::Masked);
    } else if (mayUnmask && ruleMasked) {
        bool on = true;
        if (m_mask->compare_exchange_strong(on, false))
            record(Change::Unmasked);
    }
}

void PrivacyWatch::record(Change change)
{
    m_outcomes.append({change, m_mask.get()});
    if (std::exchange(m_outcomesPosted, true))
        return;
    // Posted to this object, which lives on the GUI thread and outlives the
    // watch's thread: the audit comes whenever that thread gets to it.
    QMetaObject::invokeMethod(this, &PrivacyWatch::outcomesReady, Qt::QueuedConnection);
}
