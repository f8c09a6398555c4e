#pragma once

#include <QObject>

// Counts turns of the event loop that owns it, so a server can tell a
// connection it has just accepted (whose first bytes may be waiting, unread,
// in the kernel) from one that has had a chance to be read. A turn ends when a
// queued call posted in the previous one comes back; counting runs only while
// some stamp is still young, so an idle server posts nothing.
class EventLoopTurns : public QObject
{
    Q_OBJECT

public:
    explicit EventLoopTurns(QObject *parent = nullptr);

    // The current turn, to be kept with what was just accepted.
    quint64 stamp();
    // True once the loop has polled every socket at least once after `stamp`:
    // two turns later, since the first may have been dispatched before the
    // poll that saw the new socket.
    bool hadReadChance(quint64 stamp) const { return m_turn >= stamp + 2; }

private:
    void advance();

    quint64 m_turn = 0;
    quint64 m_youngestStamp = 0;
    bool m_scheduled = false;
};
