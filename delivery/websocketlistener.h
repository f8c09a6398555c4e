#pragma once

#include "delivery/httpconnectiongate.h"
#include "delivery/websocketqueueshare.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QStringList>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// A WebSocket listener whose upgrade heads are bounded before the toolkit
// sees them. The toolkit's server keeps every connection and every byte of
// its head (up to 800 KB) until its handshake time is over, and scans the
// whole head again on each read; here the connections are accepted on a
// plain TCP listener, counted by an HttpConnectionGate (a cap in all and per
// address, the silent longest giving way to a newcomer, a head deadline),
// and their head may not grow past maxHeadBytes. Only a complete head within
// the limits is handed to the WebSocket server, which answers the upgrade
// from the bytes still waiting on the socket. From then on a
// WebSocketQueueShare bounds what each connection may have queued and how
// fast it is read.
//
// GUI thread only, like the sockets it hands out.
class WebSocketListener : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int headTimeoutMs = 3000; // from accept to the end of the upgrade head
        int maxPendingUpgrades = 32;
        int maxPendingUpgradesPerAddress = 8;
        int maxHeadBytes = 8192;
        WebSocketQueueShare::Limits queue = {};
    };
    // Kernel queue for connections not yet accepted: peers that are cut and
    // come back at once must not crowd out a real client's connection.
    static constexpr int kListenBacklog = 1024;
    // Connections taken from that queue in one turn of the event loop: a
    // flood of peers that come back as soon as they are cut then costs the
    // GUI thread a bounded slice of each turn, and the sockets cut in one
    // turn are deleted before the next takes more.
    static constexpr int kAcceptsPerTurn = 16;

    WebSocketListener(const QString &serverName, const Limits &limits, QObject *parent = nullptr);
    ~WebSocketListener() override;

    void setSupportedSubprotocols(const QStringList &protocols);
    // Peers for which it returns false are cut at once, before anything is read.
    void setPeerFilter(std::function<bool(const QHostAddress &)> allowed) { m_allowed = std::move(allowed); }
    // Browsers name the page that opens a connection in the upgrade's Origin
    // header (other clients send none: the filter is asked with an empty
    // text). An upgrade whose origin it refuses is answered 403 and closed.
    void setOriginFilter(std::function<bool(const QString &origin)> allowed);
    // The system's send buffer of each connection upgraded from now on; 0
    // (the start) leaves it to the system, which grows it to megabytes for a
    // peer that reads slowly: bytes there can no longer be dropped, nor seen.
    void setSendBufferBytes(int bytes) { m_sendBufferBytes = bytes; }

    bool listen(const QHostAddress &address, quint16 port);
    void close();
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;
    QAbstractSocket::SocketError serverError() const;

    // An upgraded connection, as QWebSocketServer hands it out (its child).
    QWebSocket *nextPendingConnection();
    // What the upgraded connections may have queued; the server cuts the
    // peers it reports stalled.
    WebSocketQueueShare *queueShare() const { return m_share; }
    // Connections whose upgrade head is still being read.
    int pendingUpgrades() const { return m_gate->connectionCount(); }
    const Limits &limits() const { return m_limits; }

signals:
    void newConnection();

private:
    void acceptConnection(QTcpSocket *socket);
    void readHead(QTcpSocket *socket);
    void cut(QTcpSocket *socket);

    Limits m_limits;
    std::function<bool(const QHostAddress &)> m_allowed;
    std::function<bool(const QString &)> m_originAllowed;
    int m_sendBufferBytes = 0;
    QTcpServer *m_tcpServer = nullptr;      // child
    QWebSocketServer *m_wsServer = nullptr; // child; never listens itself
    HttpConnectionGate *m_gate = nullptr;   // child
    WebSocketQueueShare *m_share = nullptr; // child
};
