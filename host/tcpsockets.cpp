/*
 * Wraps Linux socket calls that Qt does not offer (FIONREAD, a peeking non-blocking recv,
 * TCP_DEFER_ACCEPT), each giving a neutral result for a negative descriptor or a refused call. It
 * also limits how many connections a QTcpServer accepts per event-loop turn. It does so by
 * dropping the server's pending maximum to zero once the turn's budget is spent, and restoring it
 * from a queued call at the turn's end.
 */
#include "host/tcpsockets.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

qint64 unreadSocketBytes(qintptr descriptor)
{
    if (descriptor < 0)
        return 0;
    int bytes = 0;
    // A failed ioctl gives 0, just like an empty queue, so callers cannot tell the two apart.
    return ::ioctl(int(descriptor), FIONREAD, &bytes) == 0 ? qint64(bytes) : 0;
}

QByteArray peekSocketBytes(qintptr descriptor, qint64 maxBytes)
{
    if (descriptor < 0 || maxBytes <= 0)
        return {};
    QByteArray bytes(qsizetype(maxBytes), Qt::Uninitialized);
    const ssize_t got = ::recv(int(descriptor), bytes.data(), size_t(maxBytes), MSG_PEEK | MSG_DONTWAIT);
    // A recv of -1 (nothing queued, with MSG_DONTWAIT) or 0 (peer closed) leaves an empty array.
    bytes.resize(got > 0 ? qsizetype(got) : 0);
    return bytes;
}

bool deferAcceptUntilData(qintptr listeningDescriptor, int seconds)
{
    if (listeningDescriptor < 0)
        return false;
    return ::setsockopt(int(listeningDescriptor), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

void acceptAtMostPerTurn(QTcpServer *server, int perTurn, QObject *receiver,
                         const std::function<void(QTcpSocket *)> &take)
{
    struct Turn
    {
        int taken = 0;
        bool endScheduled = false;
    };
    // Shared by the slot and the queued end-of-turn call, so it lives as long as either does.
    auto turn = std::make_shared<Turn>();
    const QPointer<QTcpServer> guarded(server);
    // A perTurn of 0 or less still lets one connection through each turn.
    const int budget = std::max(1, perTurn);
    // The maximum as it was when this was called; each turn's end restores this value.
    const int defaultPending = server->maxPendingConnections();
    // The server calls this for each connection it accepts, and goes on
    // accepting until it holds its maximum of untaken ones: each is taken at
    // once, and once the turn's budget is spent that maximum drops to none,
    // which ends its accepting and its watch of the listening socket until
    // the turn is over.
    QObject::connect(server, &QTcpServer::newConnection, receiver,
                     [guarded, receiver, take, turn, budget, defaultPending] {
                         // Checked on every pass because `take` may delete the server.
                         while (guarded) {
                             QTcpSocket *socket = guarded->nextPendingConnection();
                             if (!socket)
                                 break;
                             ++turn->taken;
                             take(socket);
                         }
                         // The loop takes everything already pending, so one signal can go past
                         // the budget: with a budget of 2 and 4 queued, all 4 are taken and the
                         // maximum then drops to 0.
                         if (guarded && turn->taken >= budget)
                             guarded->setMaxPendingConnections(0);
                         if (turn->endScheduled)
                             return;
                         // Only one end-of-turn call is queued per turn; later signals in the same
                         // turn skip this.
                         turn->endScheduled = true;
                         QMetaObject::invokeMethod(
                             receiver,
                             [guarded, turn, defaultPending] {
                                 *turn = {};
                                 // An unchanged maximum means the budget was never reached, and
                                 // accepting was never paused.
                                 if (!guarded || guarded->maxPendingConnections() == defaultPending)
                                     return;
                                 guarded->setMaxPendingConnections(defaultPending);
                                 if (guarded->isListening())
                                     guarded->resumeAccepting();
                             },
                             Qt::QueuedConnection);
                     });
}
