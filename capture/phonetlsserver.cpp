#include "capture/phonetlsserver.h"

#include "core/logcategories.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

PhoneTlsServer::PhoneTlsServer(QObject *parent) : QSslServer(parent)
{
    setHandshakeTimeout(kHandshakeTimeoutMs);
    m_ageClock.start();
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
    if ((m_allowed && !m_allowed(socket->peerAddress())) || !makeRoom()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setSslConfiguration(sslConfiguration());
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    m_handshakes.push_back({socket, deadline, m_turns.stamp(), m_ageClock.elapsed(), false});

    connect(deadline, &QTimer::timeout, this, [this, socket] {
        qCDebug(lcPhone, "phone camera: TLS handshake from %s timed out", qPrintable(socket->peerAddress().toString()));
        emit errorOccurred(socket, QAbstractSocket::SocketTimeoutError);
        release(socket);
    });
    deadline->start(handshakeTimeout());
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onFirstBytes(socket); });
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

bool PhoneTlsServer::makeRoom()
{
    if (int(m_handshakes.size()) < kMaxPendingHandshakes)
        return true;
    // A phone sends its hello as soon as it has connected; a peer that has
    // sent nothing for a while is the one to give way.
    const qint64 nowMs = m_ageClock.elapsed();
    const auto silent = std::find_if(m_handshakes.begin(), m_handshakes.end(), [&](const Handshake &h) {
        return !h.heard && nowMs - h.acceptedAtMs >= kSilentAfterMs && m_turns.hadReadChance(h.acceptedTurn);
    });
    if (silent == m_handshakes.end())
        return false;
    qCDebug(lcPhone, "phone camera: silent TLS connection dropped to make room");
    release(silent->socket);
    return true;
}

void PhoneTlsServer::onFirstBytes(QSslSocket *socket)
{
    const auto it = find(socket);
    if (it == m_handshakes.end() || it->heard)
        return;
    // Anything but a TLS handshake record (plain HTTP to the HTTPS port, say)
    // gets no TLS work.
    char first = 0;
    if (socket->peek(&first, 1) != 1)
        return;
    if (first != 0x16) {
        release(socket);
        return;
    }
    it->heard = true;
    disconnect(socket, &QSslSocket::readyRead, this, nullptr);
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
