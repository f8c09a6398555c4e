#pragma once

#include "capture/eventloopturns.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslServer>

#include <functional>
#include <vector>

class QSslSocket;
class QTimer;

// The phone camera's HTTPS listener: a QSslServer that bounds the connections
// still in their TLS handshake, so that peers which connect and send nothing
// (or stop half-way) cannot hold the port. A handshake that does not finish
// within handshakeTimeout() is cut; one that fails or whose peer leaves is
// released at once (socket closed and deleted). At most kMaxPendingHandshakes
// run at once: beyond that the oldest one whose peer has sent nothing for
// kSilentAfterMs (and has been read since) gives way; when none can, the
// newcomer is refused. A socket whose handshake finished is handed on through
// pendingConnectionAvailable as usual.
class PhoneTlsServer : public QSslServer
{
    Q_OBJECT

public:
    static constexpr int kHandshakeTimeoutMs = 5000;
    static constexpr int kMaxPendingHandshakes = 32;
    // A connection younger than this is not judged silent: its hello may be
    // on its way.
    static constexpr int kSilentAfterMs = 250;

    explicit PhoneTlsServer(QObject *parent = nullptr);

    // Peers for which it returns false are cut before any TLS work.
    void setPeerFilter(std::function<bool(const QHostAddress &)> allowed) { m_allowed = std::move(allowed); }
    int pendingHandshakes() const { return int(m_handshakes.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Handshake
    {
        QSslSocket *socket = nullptr;
        QTimer *deadline = nullptr; // child of the socket
        quint64 acceptedTurn = 0;
        qint64 acceptedAtMs = 0;
        bool heard = false; // the peer's first bytes (its hello) arrived
    };

    std::vector<Handshake>::iterator find(QSslSocket *socket);
    bool makeRoom();
    void onFirstBytes(QSslSocket *socket);
    void release(QSslSocket *socket);

    std::function<bool(const QHostAddress &)> m_allowed;
    std::vector<Handshake> m_handshakes; // oldest first
    EventLoopTurns m_turns;
    QElapsedTimer m_ageClock;
};
