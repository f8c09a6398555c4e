#include "framemailbox.h"

#include "conversioncache.h"

#include <QMutexLocker>

#include <utility>

bool FrameMailbox::put(Delivery delivery)
{
    Delivery replaced;
    bool skipped = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return false;
        skipped = m_waiting.frame != nullptr;
        replaced = std::exchange(m_waiting, std::move(delivery));
    }
    m_ready.wakeOne();
    return skipped; // the replaced frame is let go outside the lock
}

void FrameMailbox::wake()
{
    {
        QMutexLocker lock(&m_mutex);
        m_woken = true;
    }
    m_ready.wakeOne();
}

bool FrameMailbox::clear()
{
    Delivery dropped;
    QMutexLocker lock(&m_mutex);
    dropped = std::exchange(m_waiting, {});
    return dropped.frame != nullptr;
}

void FrameMailbox::close()
{
    Delivery dropped;
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
        dropped = std::exchange(m_waiting, {});
    }
    m_ready.wakeAll();
}

bool FrameMailbox::take(Delivery *delivery)
{
    QMutexLocker lock(&m_mutex);
    while (!m_closed && !m_waiting.frame && !m_woken)
        m_ready.wait(&m_mutex);
    if (m_closed)
        return false;
    m_woken = false;
    *delivery = std::exchange(m_waiting, {});
    return true;
}
