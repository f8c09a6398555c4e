/*
 * A mutex-guarded deque with one wait condition. put() and wake() signal one waiter and close()
 * signals all of them, while take() waits until a frame, the wake flag or the close ends its wait.
 */
#include "delivery/framemailbox.h"

#include "delivery/conversioncache.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

bool FrameMailbox::put(Delivery delivery)
{
    std::deque<Delivery> pushedOut; // let go outside the lock
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return false;
        m_waiting.push_back(std::move(delivery));
        // Example: at depth 2 with two frames waiting, a third put leaves three, so the oldest
        // moves to pushedOut and put returns true.
        while (int(m_waiting.size()) > m_depth) {
            pushedOut.push_back(std::move(m_waiting.front()));
            m_waiting.pop_front();
        }
    }
    m_ready.wakeOne();
    return !pushedOut.empty();
}

void FrameMailbox::setDepth(int frames)
{
    QMutexLocker lock(&m_mutex);
    m_depth = std::max(1, frames);
}

void FrameMailbox::wake()
{
    {
        QMutexLocker lock(&m_mutex);
        m_woken = true;
    }
    m_ready.wakeOne();
}

int FrameMailbox::clear()
{
    std::deque<Delivery> dropped; // let go after the lock
    QMutexLocker lock(&m_mutex);
    dropped.swap(m_waiting);
    return int(dropped.size());
}

void FrameMailbox::close()
{
    std::deque<Delivery> dropped;
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
        dropped.swap(m_waiting);
    }
    m_ready.wakeAll();
}

bool FrameMailbox::take(Delivery *delivery, int timeoutMs)
{
    QMutexLocker lock(&m_mutex);
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    // The conditions are checked again after every wake, so a spurious wake-up keeps waiting; a
    // failed wait means the deadline passed.
    while (!m_closed && m_waiting.empty() && !m_woken) {
        if (!m_ready.wait(&m_mutex, deadline))
            break;
    }
    if (m_closed)
        return false;
    // A wake-up is used up here even when a frame is also taken, so one wake() ends at most one
    // wait.
    m_woken = false;
    if (m_waiting.empty()) {
        *delivery = {};
    } else {
        *delivery = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
    return true;
}
