#include "capture/phonetlsserver.h"

#include "core/logcategories.h"
#include "core/peeraddress.h"
#include "host/tcpsockets.h"

#include <QHash>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

PhoneTlsServer::PhoneTlsServer(QObject *parent) : QSslServer(parent)
{
    setHandshakeTimeout(kHandshakeTimeoutMs);
    m_ageClock.start();
}

qsizetype PhoneTlsServer::clientHelloBytes(const QByteArray &bytes, qsizetype maxBytes)
{
    // Handshake records (type 22, version 3.x, a 2-byte length) whose
    // contents start with a ClientHello (type 1, a 3-byte length); the
    // hello may span records. Checked as far as the bytes go.
    QByteArray handshake;
    qsizetype offset = 0;
    for (;;) {
        const qsizetype left = bytes.size() - offset;
        if (left >= 1 && uchar(bytes[offset]) != 0x16)
            return -1;
        if (left >= 2 && uchar(bytes[offset + 1]) != 0x03)
            return -1;
        if (left < 5)
            return 0;
        const qsizetype recordBytes = 5 + ((qsizetype(uchar(bytes[offset + 3])) << 8) | uchar(bytes[offset + 4]));
        if (recordBytes == 5 || offset + recordBytes > maxBytes)
            return -1;
        const QByteArray seen = handshake + bytes.mid(offset + 5, std::min(left, recordBytes) - 5);
        if (!seen.isEmpty() && uchar(seen[0]) != 1)
            return -1;
        if (seen.size() >= 4) {
            const qsizetype helloBytes =
                4 + ((qsizetype(uchar(seen[1])) << 16) | (qsizetype(uchar(seen[2])) << 8) | qsizetype(uchar(seen[3])));
            if (helloBytes > maxBytes)
                return -1;
            if (left >= recordBytes && seen.size() >= helloBytes)
                return offset + recordBytes;
        }
        if (left < recordBytes)
            return 0;
        handshake = seen;
        offset += recordBytes;
    }
}

void PhoneTlsServer::incomingConnection(qintptr descriptor)
{
    // Done here rather than by QSslServer: it neither releases a socket whose
    // peer left before its hello nor accepts again after it has paused for
    // handshakes that then timed out, so a short flood shut the port for good.
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor)); // not taken over by the socket
        delete socket;
        return;
    }
    const QHostAddress address = peeraddress::machineKey(socket->peerAddress());
    const bool wholeHelloWaiting = clientHelloBytes(peekSocketBytes(descriptor, kMaxClientHelloBytes)) > 0;
    if ((m_allowed && !m_allowed(socket->peerAddress())) || !makeRoom(address, wholeHelloWaiting)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setSslConfiguration(sslConfiguration());
    // Until the hello is whole the system hands over no more than it may
    // take; what a peer sends beyond that waits in the kernel.
    socket->setReadBufferSize(kMaxClientHelloBytes);
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    m_handshakes.push_back({socket, deadline, address, m_turns.stamp(), m_ageClock.elapsed(), false});

    connect(deadline, &QTimer::timeout, this, [this, socket] {
        qCDebug(lcPhone, "phone camera: TLS handshake from %s timed out", qPrintable(socket->peerAddress().toString()));
        emit errorOccurred(socket, QAbstractSocket::SocketTimeoutError);
        release(socket);
    });
    deadline->start(std::min(kClientHelloTimeoutMs, handshakeTimeout()));
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onHelloBytes(socket); });
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        const auto it = find(socket);
        if (it == m_handshakes.end())
            return;
        delete it->deadline;
        m_handshakes.erase(it);
        disconnect(socket, nullptr, this, nullptr);
        addPendingConnection(socket);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        emit errorOccurred(socket, error);
        release(socket);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { release(socket); });
}

std::vector<PhoneTlsServer::Handshake>::iterator PhoneTlsServer::find(QSslSocket *socket)
{
    return std::find_if(m_handshakes.begin(), m_handshakes.end(),
                        [socket](const Handshake &h) { return h.socket == socket; });
}

bool PhoneTlsServer::mayGiveWay(const Handshake &handshake, qint64 nowMs, bool wholeHelloWaiting) const
{
    // A phone sends its whole hello as soon as it has connected: one that
    // has not, though it had the time and its bytes were read, is the one
    // to go, and so is any that has not yet when a newcomer's hello is
    // there already. Bytes that wait unread may complete it.
    return !handshake.helloComplete && (wholeHelloWaiting || nowMs - handshake.acceptedAtMs >= kSilentAfterMs) &&
           m_turns.hadReadChance(handshake.acceptedTurn) &&
           unreadSocketBytes(handshake.socket->socketDescriptor()) == 0;
}

bool PhoneTlsServer::makeRoom(const QHostAddress &address, bool wholeHelloWaiting)
{
    const int total = int(m_handshakes.size());
    const int own = int(std::count_if(m_handshakes.begin(), m_handshakes.end(),
                                      [&](const Handshake &h) { return h.address == address; }));
    if (own < kMaxPendingHandshakesPerAddress && total < kMaxPendingHandshakes)
        return true;
    // At its share the address gives way itself; otherwise the address
    // holding the most does.
    QHostAddress from = address;
    if (own < kMaxPendingHandshakesPerAddress) {
        QHash<QHostAddress, int> counts;
        int most = 0;
        for (const Handshake &h : m_handshakes)
            most = std::max(most, ++counts[h.address]);
        for (const Handshake &h : m_handshakes) {
            if (counts.value(h.address) == most) {
                from = h.address;
                break;
            }
        }
    }
    const qint64 nowMs = m_ageClock.elapsed();
    const auto victim = std::find_if(m_handshakes.begin(), m_handshakes.end(), [&](const Handshake &h) {
        return h.address == from && mayGiveWay(h, nowMs, wholeHelloWaiting);
    });
    if (victim == m_handshakes.end())
        return false;
    qCDebug(lcPhone, "phone camera: TLS connection without a whole hello dropped to make room");
    release(victim->socket);
    return true;
}

void PhoneTlsServer::onHelloBytes(QSslSocket *socket)
{
    const auto it = find(socket);
    if (it == m_handshakes.end() || it->helloComplete)
        return;
    // Anything but a TLS ClientHello (plain HTTP to the HTTPS port, say)
    // gets no TLS work; neither does one that is not whole yet.
    const qsizetype helloBytes = clientHelloBytes(socket->peek(kMaxClientHelloBytes));
    if (helloBytes < 0 || (helloBytes == 0 && socket->bytesAvailable() >= kMaxClientHelloBytes)) {
        release(socket);
        return;
    }
    if (helloBytes == 0)
        return;
    it->helloComplete = true;
    // The rest of the handshake keeps the time left of the whole deadline.
    it->deadline->start(std::max<qint64>(1, handshakeTimeout() - (m_ageClock.elapsed() - it->acceptedAtMs)));
    disconnect(socket, &QSslSocket::readyRead, this, nullptr);
    socket->setReadBufferSize(0);
    socket->startServerEncryption();
    emit startedEncryptionHandshake(socket);
}
void PhoneTlsServer::release(QSslSocket *socket)
{
    const auto it = find(socket);
    if (it == m_handshakes.end())
        return;
    m_handshakes.erase(it);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}
