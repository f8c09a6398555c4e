#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <vector>

class QTcpSocket;
class QTimer;

// The connections of one small HTTP listener until each is answered: a
// deadline for the request head and for the whole exchange, and a cap on
// connections in all and from one address.
//
// When a cap is full, a newcomer is let in and the connection that has gone
// longest without sending anything gives way: a connection that holds a
// slot without finishing its head cannot shut out a client that sends whole
// requests, however many such connections it opens or how fast it opens them
// again. A connection is never the one to go while bytes of it wait to be
// read (its request has arrived, the event loop just has not got to it), nor
// once answered; when all in the way have bytes waiting, they are read on
// the spot (a whole request is answered, an unfinished head may then go).
// Only when every connection in the way is still such does the newcomer find
// no room.
//
// The gate watches each socket's reads itself (a read is progress) and
// forgets a socket that disconnects; its owner reads the requests, tells it
// when one is answered and hears through `dropped` which connections it cut.
class HttpConnectionGate : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int headTimeoutMs = 3000;        // from accept to the end of the request head
        int connectionTimeoutMs = 10000; // from accept to the end of the exchange
        int maxConnections = 64;
        int maxConnectionsPerAddress = 32;
    };

    explicit HttpConnectionGate(const Limits &limits, QObject *parent = nullptr);
    ~HttpConnectionGate() override;

    // Takes a newly accepted connection in, making room when a cap is full.
    // False: no room; the socket has been aborted and is deleted later.
    bool admit(QTcpSocket *socket);
    // Its request is answered: the head deadline no longer applies, and it is
    // not cut to make room (the exchange deadline still holds).
    void markAnswered(QTcpSocket *socket);
    // The owner has looked at the first `bytes` waiting on the socket and
    // leaves them there (a head that is handed on whole once complete):
    // they no longer count as waiting to be read.
    void markSeen(QTcpSocket *socket, qint64 bytes);
    // Leaves the gate's care without being touched (its owner closes it).
    void forget(QTcpSocket *socket);
    // Cuts every connection still held.
    void dropAll();

    int connectionCount() const { return int(m_connections.size()); }
    const Limits &limits() const { return m_limits; }

    // Test seam: the clock (ms) that ages and deadlines read; a steady clock
    // without it.
    void setClockForTesting(std::function<qint64()> clock) { m_clock = std::move(clock); }

signals:
    // Emitted before the gate aborts the socket (deleted later): its owner
    // lets go of whatever it keeps for it. `reason` is for the log.
    void dropped(QTcpSocket *socket, const QString &reason);

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        QHostAddress address;
        qint64 acceptedAtMs = 0;
        qint64 lastReadAtMs = 0; // accept counts as the first sign of life
        qint64 seenBytes = 0;    // left waiting on purpose by the owner (markSeen)
        bool answered = false;
    };

    bool makeRoom(const QHostAddress *address, int limit);
    bool hasUnreadBytes(const Connection &connection) const;
    // Has the owner read what waits on the counted connections now.
    void readWaiting(const std::function<bool(const Connection &)> &counts);
    void drop(QTcpSocket *socket, const QString &reason);
    void noteRead(QTcpSocket *socket);
    void sweepDeadlines();
    Connection *find(QTcpSocket *socket);
    qint64 nowMs() const;

    Limits m_limits;
    std::vector<Connection> m_connections; // in the order they were admitted
    QTimer *m_deadlineTimer = nullptr;
    std::function<qint64()> m_clock;
    QElapsedTimer m_steadyClock;
};
