#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

class QObject;
class QTcpServer;
class QTcpSocket;

// The things the application's small servers ask of the system's TCP
// beyond what Qt offers.

// Bytes the kernel holds for a connected socket that nobody has read yet
// (FIONREAD); 0 when there are none or the question cannot be asked. Lets a
// server tell a peer whose request has arrived but is still queued for the
// event loop from one that has sent nothing at all.
qint64 unreadSocketBytes(qintptr descriptor);

// Up to `maxBytes` of what the kernel holds unread for a connected socket,
// left there for whoever reads it (MSG_PEEK); empty when there is nothing or
// the question cannot be asked. Lets a server judge a connection it has just
// accepted by what it has already sent.
QByteArray peekSocketBytes(qintptr descriptor, qint64 maxBytes);

// Makes a listening socket hand over a connection only once its first bytes
// have arrived, or after about `seconds` without any (Linux's
// TCP_DEFER_ACCEPT): connections that are opened and left silent then wait
// in the kernel instead of taking the server's slots and descriptors, and a
// client that sends its request at once is never behind them. False when
// the system refuses (the server then works as before).
bool deferAcceptUntilData(qintptr listeningDescriptor, int seconds);

// Hands the connections `server` accepts to `take`, at most `perTurn` in one
// turn of the event loop (in the context of `receiver`). Left to itself the
// server accepts for as long as the system has connections queued, and a
// peer that reconnects as soon as it is cut keeps that queue full: one turn
// then accepts, and cuts, thousands of connections, the event loop stalls
// for as long, and every socket cut in that turn is only deleted after it.
// Bounded, the rest wait in the kernel's listen queue until the next turn.
// Each connection is handed over as soon as it is accepted.
void acceptAtMostPerTurn(QTcpServer *server, int perTurn, QObject *receiver,
                         const std::function<void(QTcpSocket *)> &take);
