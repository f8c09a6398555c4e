#include "delivery/httpconnectiongate.h"

#include "host/tcpsockets.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
// How often deadlines are looked at: a connection leaves at most this late.
constexpr int kDeadlineSweepMs = 100;
} // namespace

HttpConnectionGate::HttpConnectionGate(const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_deadlineTimer(new QTimer(this))
{
    m_steadyClock.start();
    m_deadlineTimer->setInterval(kDeadlineSweepMs);
    connect(m_deadlineTimer, &QTimer::timeout, this, &HttpConnectionGate::sweepDeadlines);
}

HttpConnectionGate::~HttpConnectionGate()
{
    for (const Connection &connection : m_connections)
        disconnect(connection.socket, nullptr, this, nullptr);
}

bool HttpConnectionGate::admit(QTcpSocket *socket)
{
    const QHostAddress address = socket->peerAddress();
    if (!makeRoom(&address, m_limits.maxConnectionsPerAddress) || !makeRoom(nullptr, m_limits.maxConnections)) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    const qint64 now = nowMs();
    m_connections.push_back({socket, address, now, now, 0, false});
    // Connected before the owner's handlers: a read is noted as progress
    // before the owner acts on it, and a socket that goes is forgotten.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { noteRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    if (!m_deadlineTimer->isActive())
        m_deadlineTimer->start();
    return true;
}

bool HttpConnectionGate::makeRoom(const QHostAddress *address, int limit)
{
    const auto counts = [address](const Connection &c) { return !address || c.address == *address; };
    if (std::count_if(m_connections.begin(), m_connections.end(), counts) < limit)
        return true;
    // The longest silent goes first; among equals the oldest (the list is in
    // admission order and only a strictly longer silence replaces a pick).
    const auto pick = [&]() -> QTcpSocket * {
        const Connection *victim = nullptr;
        for (const Connection &c : m_connections) {
            if (counts(c) && !c.answered && !hasUnreadBytes(c) && (!victim || c.lastReadAtMs < victim->lastReadAtMs))
                victim = &c;
        }
        return victim ? victim->socket : nullptr;
    };
    QTcpSocket *victim = pick();
    if (!victim) {
        // Everyone in the way has bytes waiting, as when a burst of
        // connections is accepted before any is read: read them now. A whole
        // request is answered and stays; a head still unfinished is then
        // known to be one, and may go.
        readWaiting(counts);
        // Reading may have let some go (handed on, answered and closed).
        if (std::count_if(m_connections.begin(), m_connections.end(), counts) < limit)
            return true;
        victim = pick();
    }
    if (!victim)
        return false;
    drop(victim, QStringLiteral("silent longest, dropped to make room"));
    return true;
}

void HttpConnectionGate::readWaiting(const std::function<bool(const Connection &)> &counts)
{
    std::vector<QPointer<QTcpSocket>> waiting;
    for (const Connection &c : m_connections) {
        if (counts(c) && !c.answered && hasUnreadBytes(c))
            waiting.emplace_back(c.socket);
    }
    // Reading runs the owner's handler, which may answer, drop or forget
    // any of them: each is looked up again first.
    for (const QPointer<QTcpSocket> &socket : waiting) {
        if (socket && find(socket))
            socket->waitForReadyRead(0);
    }
}

bool HttpConnectionGate::hasUnreadBytes(const Connection &connection) const
{
    return connection.socket->bytesAvailable() > connection.seenBytes ||
           unreadSocketBytes(connection.socket->socketDescriptor()) > 0;
}

void HttpConnectionGate::markAnswered(QTcpSocket *socket)
{
    if (Connection *connection = find(socket))
        connection->answered = true;
}

void HttpConnectionGate::markSeen(QTcpSocket *socket, qint64 bytes)
{
    if (Connection *connection = find(socket))
        connection->seenBytes = bytes;
}

void HttpConnectionGate::forget(QTcpSocket *socket)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [socket](const Connection &c) { return c.socket == socket; });
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    disconnect(socket, nullptr, this, nullptr);
    if (m_connections.empty())
        m_deadlineTimer->stop();
}

void HttpConnectionGate::dropAll()
{
    while (!m_connections.empty())
        drop(m_connections.front().socket, QStringLiteral("listener closed"));
}

void HttpConnectionGate::drop(QTcpSocket *socket, const QString &reason)
{
    forget(socket);
    emit dropped(socket, reason);
    socket->abort();
    socket->deleteLater();
}

void HttpConnectionGate::noteRead(QTcpSocket *socket)
{
    if (Connection *connection = find(socket))
        connection->lastReadAtMs = nowMs();
}

void HttpConnectionGate::sweepDeadlines()
{
    const qint64 now = nowMs();
    std::vector<std::pair<QTcpSocket *, QString>> late;
    for (const Connection &c : m_connections) {
        if (!c.answered && now - c.acceptedAtMs >= m_limits.headTimeoutMs)
            late.emplace_back(c.socket, QStringLiteral("request head not complete in time"));
        else if (now - c.acceptedAtMs >= m_limits.connectionTimeoutMs)
            late.emplace_back(c.socket, QStringLiteral("exchange not complete in time"));
    }
    // Dropping edits the list (and an owner's handler may let others go):
    // collected first, then cut while still held.
    for (const auto &[socket, reason] : late) {
        if (find(socket))
            drop(socket, reason);
    }
}

HttpConnectionGate::Connection *HttpConnectionGate::find(QTcpSocket *socket)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [socket](const Connection &c) { return c.socket == socket; });
    return it == m_connections.end() ? nullptr : &*it;
}

qint64 HttpConnectionGate::nowMs() const
{
    return m_clock ? m_clock() : m_steadyClock.elapsed();
}
