#include "delivery/websocketqueueshare.h"

#include "core/peeraddress.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

WebSocketQueueShare::WebSocketQueueShare(const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_recheck(new QTimer(this))
{
    m_recheck->setInterval(kRecheckMs);
    connect(m_recheck, &QTimer::timeout, this, &WebSocketQueueShare::recheck);
    m_clock.start();
}

WebSocketQueueShare::~WebSocketQueueShare()
{
    // The connections may outlive this object: they must read again.
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it)
        it.key()->blockSignals(false);
}

void WebSocketQueueShare::adopt(QTcpSocket *transport)
{
    Peer peer;
    peer.address = peeraddress::machineKey(transport->peerAddress());
    m_peers.insert(transport, peer);
    transport->setReadBufferSize(kReadChunkBytes);
    // Connected before the WebSocket's own reading: this sees every read first.
    connect(transport, &QTcpSocket::readyRead, this, [this, transport] { beforeRead(transport); });
    connect(transport, &QObject::destroyed, this, [this, transport] { m_peers.remove(transport); });
}

void WebSocketQueueShare::bind(QWebSocket *socket)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        QTcpSocket *transport = it.key();
        if (it->socket || transport->peerPort() != socket->peerPort() ||
            transport->peerAddress() != socket->peerAddress())
            continue;
        it->socket = socket;
        // After the WebSocket's own reading: this sees what it left and queued.
        connect(transport, &QTcpSocket::readyRead, this, [this, transport] { afterRead(transport); });
        connect(socket, &QObject::destroyed, this, [this, transport] {
            if (!m_peers.remove(transport))
                return;
            disconnect(transport, nullptr, this, nullptr);
            transport->blockSignals(false);
        });
        return;
    }
}

void WebSocketQueueShare::forget(QWebSocket *socket)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (it->socket != socket)
            continue;
        QTcpSocket *transport = it.key();
        m_peers.erase(it);
        disconnect(transport, nullptr, this, nullptr);
        disconnect(socket, nullptr, this, nullptr);
        transport->blockSignals(false);
        return;
    }
}

bool WebSocketQueueShare::mayQueue(const QWebSocket *socket, qint64 bytes) const
{
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it) {
        if (it->socket != socket)
            continue;
        const qint64 own = it.key()->bytesToWrite() + bytes;
        return own <= m_limits.connectionBytes && addressBytes(it->address) + bytes <= m_limits.addressBytes &&
               queuedBytes() + bytes <= m_limits.totalBytes;
    }
    return true; // not one of ours: its server bounds it otherwise
}

qint64 WebSocketQueueShare::queuedBytes() const
{
    qint64 bytes = 0;
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it)
        bytes += it.key()->bytesToWrite();
    return bytes;
}

qint64 WebSocketQueueShare::addressBytes(const QHostAddress &address) const
{
    qint64 bytes = 0;
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it) {
        if (it->address == address)
            bytes += it.key()->bytesToWrite();
    }
    return bytes;
}

void WebSocketQueueShare::beforeRead(QTcpSocket *transport)
{
    const auto it = m_peers.find(transport);
    if (it == m_peers.end())
        return;
    // What is new since the WebSocket last read (the rest was counted then).
    overReadBudget(*it);
    it->readAllowance -= std::max<qint64>(0, transport->bytesAvailable() - it->leftoverBytes);
    // Stopped now, the WebSocket still takes this read (at most a chunk).
    if (it->socket && (overShare(transport, *it, false) || overReadBudget(*it)))
        pause(transport, *it);
}

void WebSocketQueueShare::afterRead(QTcpSocket *transport)
{
    const auto it = m_peers.find(transport);
    if (it == m_peers.end())
        return;
    it->leftoverBytes = transport->bytesAvailable();
    // Still full after the WebSocket's read: a frame longer than the room is
    // arriving, and it is read only once whole. Twice the room, up to the
    // largest frame allowed; back to a chunk at a time once it was taken.
    qint64 room = kReadChunkBytes;
    if (it->socket && it->leftoverBytes >= transport->readBufferSize())
        room = std::min(2 * transport->readBufferSize(), qint64(it->socket->maxAllowedIncomingFrameSize()) + 14);
    else if (it->leftoverBytes > kReadChunkBytes)
        room = transport->readBufferSize();
    if (transport->readBufferSize() != room)
        transport->setReadBufferSize(room);
    if (!it->paused && overShare(transport, *it, false))
        pause(transport, *it);
}

bool WebSocketQueueShare::overShare(const QTcpSocket *transport, const Peer &peer, bool resuming) const
{
    // Reading goes on again only once well within: a peer that reads now and
    // then must not be let in and stopped on every byte.
    const int divisor = resuming ? 2 : 1;
    const qint64 own = transport->bytesToWrite();
    if (own > m_limits.connectionBytes / divisor)
        return true;
    // The address's or the server's total counts against those that hold a
    // part of it: a peer that reads what it is sent is not stopped for others.
    if (own <= kReadChunkBytes)
        return false;
    return addressBytes(peer.address) > m_limits.addressBytes / divisor ||
           queuedBytes() > m_limits.totalBytes / divisor;
}

bool WebSocketQueueShare::overReadBudget(Peer &peer) const
{
    const qint64 nowMs = m_clock.elapsed();
    if (peer.readAllowance == -1 && peer.refilledAtMs == 0)
        peer.readAllowance = m_limits.readBurstBytes;
    peer.readAllowance = std::min(m_limits.readBurstBytes, peer.readAllowance + (nowMs - peer.refilledAtMs) *
                                                                                    m_limits.readBytesPerSecond / 1000);
    peer.refilledAtMs = nowMs;
    return peer.readAllowance < 0;
}

void WebSocketQueueShare::pause(QTcpSocket *transport, Peer &peer)
{
    peer.paused = true;
    // The WebSocket hears nothing of this connection until it reads again;
    // the socket keeps sending what is queued, and the system holds what the
    // peer sends once the socket's own buffer (a chunk) is full.
    transport->blockSignals(true);
    if (!m_recheck->isActive())
        m_recheck->start();
}

void WebSocketQueueShare::resume(QTcpSocket *transport, Peer &peer)
{
    peer.paused = false;
    peer.overShareSinceMs = -1;
    transport->blockSignals(false);
    // What arrived meanwhile is waiting in the socket's buffer: have it read.
    // A full buffer also stopped the socket reading from the system; setting
    // its size starts that again.
    QMetaObject::invokeMethod(
        transport,
        [transport] {
            if (transport->state() != QAbstractSocket::ConnectedState)
                return;
            emit transport->readyRead();
            const qint64 room = transport->readBufferSize();
            transport->setReadBufferSize(room + 1);
            transport->setReadBufferSize(room);
        },
        Qt::QueuedConnection);
}

void WebSocketQueueShare::recheck()
{
    const qint64 nowMs = m_clock.elapsed();
    bool anyPaused = false;
    // A copy: a stalled peer's server forgets it, which edits the table.
    const auto transports = m_peers.keys();
    for (QTcpSocket *transport : transports) {
        const auto it = m_peers.find(transport);
        if (it == m_peers.end() || !it->paused)
            continue;
        const QPointer<QWebSocket> socket = it->socket;
        if (transport->state() != QAbstractSocket::ConnectedState) {
            // It left while nobody listened: the WebSocket never heard.
            transport->blockSignals(false);
            it->paused = false;
            emit stalled(socket);
            continue;
        }
        if (overShare(transport, *it, true)) {
            if (it->overShareSinceMs < 0)
                it->overShareSinceMs = nowMs;
            if (nowMs - it->overShareSinceMs >= m_limits.stalledMs) {
                emit stalled(socket);
                continue;
            }
            anyPaused = true;
            continue;
        }
        it->overShareSinceMs = -1;
        if (overReadBudget(*it)) {
            anyPaused = true;
            continue;
        }
        resume(transport, *it);
    }
    if (!anyPaused)
        m_recheck->stop();
}
