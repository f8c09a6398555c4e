#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

class QTcpSocket;
class QTimer;
class QWebSocket;

// What the peers of one WebSocket server can make it hold and do. Every byte
// queued to a peer counts against that peer's share, its address's share and
// the server's total; what a peer sends is read at a bounded rate.
//
// The toolkit answers a peer's pings itself, straight into the socket's send
// queue and without limit, so a peer that pings and never reads would make
// the server keep their answers for ever. Instead, reading from a peer stops
// while its queue is over its share (or its address's or the server's total
// is, and it holds a part of that), and while it has used up this second's
// reading (a burst of one message, then a steady rate); what it sends then
// waits in the system, which slows the peer
// itself. Reading goes on once its queue has drained to half its share. A
// peer whose queue stays over its share for `stalledMs` is reported through
// `stalled`, for its server to cut.
//
// Reads take at most kReadChunkBytes at a time, so one turn of the event loop
// answers a bounded number of a peer's messages; a larger frame gets the room
// it needs while it arrives (the toolkit reads a frame only once it is whole).
// GUI thread only, like the sockets.
class WebSocketQueueShare : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        qint64 connectionBytes = 1024 * 1024;   // queued to one peer
        qint64 addressBytes = 4 * 1024 * 1024;  // to all peers of one address
        qint64 totalBytes = 16 * 1024 * 1024;   // to all peers
        qint64 readBytesPerSecond = 256 * 1024; // taken in from one peer, on average
        int stalledMs = 5000;
        // Read at once beyond the average: room for one whole message.
        qint64 readBurstBytes = 1024 * 1024;
    };
    static constexpr qint64 kReadChunkBytes = 16384;
    // How often peers whose reading stopped are looked at again.
    static constexpr int kRecheckMs = 50;

    explicit WebSocketQueueShare(const Limits &limits, QObject *parent = nullptr);
    ~WebSocketQueueShare() override;

    const Limits &limits() const { return m_limits; }
    void setLimits(const Limits &limits) { m_limits = limits; }

    // The connection's socket, before the WebSocket server takes it over
    // (this object then sees each read before the WebSocket does).
    void adopt(QTcpSocket *transport);
    // The WebSocket the server made of an adopted connection.
    void bind(QWebSocket *socket);
    // Stops watching (the server cuts it or it left); reading is left on, so
    // that the WebSocket learns whatever happens to its connection.
    void forget(QWebSocket *socket);

    // Whether `bytes` more may be queued to the peer now.
    bool mayQueue(const QWebSocket *socket, qint64 bytes) const;
    // Bytes queued to all peers watched.
    qint64 queuedBytes() const;

signals:
    // Its queue has stayed over its share for stalledMs, or it left while its
    // reading was stopped: the server should cut it (abort) and forget it.
    void stalled(QWebSocket *socket);

private:
    struct Peer
    {
        QPointer<QWebSocket> socket; // null until bound
        QHostAddress address;        // peeraddress::machineKey of the peer
        qint64 leftoverBytes = 0;    // unread after the WebSocket's last read
        // Bytes it may still send before its reading stops: refilled at the
        // read rate up to the burst.
        qint64 readAllowance = -1; // -1: full
        qint64 refilledAtMs = 0;
        qint64 overShareSinceMs = -1; // on m_clock; -1 while within its share
        bool paused = false;
    };

    void beforeRead(QTcpSocket *transport);
    void afterRead(QTcpSocket *transport);
    // Its queue, or its part of its address's or the server's, is too large
    // to read on (to read again, when `resuming`).
    bool overShare(const QTcpSocket *transport, const Peer &peer, bool resuming) const;
    bool overReadBudget(Peer &peer) const;
    void pause(QTcpSocket *transport, Peer &peer);
    void resume(QTcpSocket *transport, Peer &peer);
    void recheck();
    qint64 addressBytes(const QHostAddress &address) const;

    Limits m_limits;
    QHash<QTcpSocket *, Peer> m_peers;
    QTimer *m_recheck = nullptr; // child; runs while a peer is paused
    QElapsedTimer m_clock;
};
