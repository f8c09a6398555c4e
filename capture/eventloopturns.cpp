/*
 * Counts event-loop turns with a queued call that posts itself again: stamp starts it when idle,
 * and advance keeps posting until the youngest stamp has had its read chance.
 */
#include "capture/eventloopturns.h"

#include <QMetaObject>

EventLoopTurns::EventLoopTurns(QObject *parent) : QObject(parent) {}

quint64 EventLoopTurns::stamp()
{
    m_youngestStamp = m_turn;
    if (!m_scheduled) {
        m_scheduled = true;
        QMetaObject::invokeMethod(this, &EventLoopTurns::advance, Qt::QueuedConnection);
    }
    return m_turn;
}

void EventLoopTurns::advance()
{
    ++m_turn;
    m_scheduled = !hadReadChance(m_youngestStamp);
    if (m_scheduled)
        QMetaObject::invokeMethod(this, &EventLoopTurns::advance, Qt::QueuedConnection);
}
