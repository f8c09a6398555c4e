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
// (or stop half-way) cannot hold the port. Before any TLS work the peer's
// whole ClientHello must have arrived, within kClientHelloTimeoutMs of the
// connection (a peer that sends a few bytes and stops is cut then); the
// whole handshake must finish within handshakeTimeout(). One that fails or
// whose peer leaves is released at once (socket closed and deleted).
//
// At most kMaxPendingHandshakes run at once, and at most
// kMaxPendingHandshakesPerAddress from one address (one machine: every
// loopback address is this one, see peeraddress::machineKey), so that one
// address cannot take the slots a phone needs. A newcomer from an address at its
// share takes the place of that address's oldest handshake still waiting
// for its ClientHello; when all slots are taken, of the oldest such
// handshake of the address holding the most. A handshake whose bytes wait
// unread is not the one to go, nor one younger than kSilentAfterMs and not
// read since, unless the newcomer's whole hello has already arrived (its
// listener hands over connections once their first bytes are in, and a
// phone sends its hello at once): then any handshake still short of a whole
// hello gives way, so half-sent hellos cannot keep a phone out even from
// its own address. Handshakes whose hello was whole are never cut for room
// (their TLS work has started); when none can go, the newcomer is refused.
// A socket whose handshake finished is handed on through
// pendingConnectionAvailable as usual.
class PhoneTlsServer : public QSslServer
{
    Q_OBJECT

public:
    // The bytes of a whole TLS ClientHello at the start of `bytes`: 0 while
    // more are needed, -1 when they are not the start of one (or it would be
    // longer than maxBytes).
    static qsizetype clientHelloBytes(const QByteArray &bytes, qsizetype maxBytes = kMaxClientHelloBytes);

    static constexpr int kHandshakeTimeoutMs = 5000;
    static constexpr int kMaxPendingHandshakes = 32;
    static constexpr int kMaxPendingHandshakesPerAddress = 8;
    static constexpr int kClientHelloTimeoutMs = 2000;
    // A ClientHello longer than this (one full TLS record) is not a phone's.
    static constexpr int kMaxClientHelloBytes = 16384 + 5;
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
        QHostAddress address;       // IPv4-mapped addresses as IPv4
        quint64 acceptedTurn = 0;
        qint64 acceptedAtMs = 0;
        bool helloComplete = false; // the whole ClientHello arrived; TLS work started
    };

    std::vector<Handshake>::iterator find(QSslSocket *socket);
    bool makeRoom(const QHostAddress &address, bool wholeHelloWaiting);
    bool mayGiveWay(const Handshake &handshake, qint64 nowMs, bool wholeHelloWaiting) const;
    void onHelloBytes(QSslSocket *socket);
    void release(QSslSocket *socket);

    std::function<bool(const QHostAddress &)> m_allowed;
    std::vector<Handshake> m_handshakes; // oldest first
    EventLoopTurns m_turns;
    QElapsedTimer m_ageClock;
};
