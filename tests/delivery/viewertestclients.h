#pragma once

// The viewer server for its tests, and its clients: raw HTTP exchanges,
// clients from chosen loopback addresses, and clients that hold connections
// without ever finishing a request.

#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "tests/slowclients.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace viewertest {

// The viewer server of a test, fed by an encoder of its own, on ports the
// system picks: started in init, gone in cleanup.
class ServerCase
{
protected:
    bool startServer()
    {
        m_encoder = std::make_unique<StreamEncoder>();
        m_server = std::make_unique<StreamServer>();
        m_server->setHttpPort(0);
        m_server->setWsPort(0);
        m_server->setEncoder(m_encoder.get());
        return m_server->start();
    }
    void stopServer()
    {
        m_server.reset();
        m_encoder.reset();
    }

    std::unique_ptr<StreamEncoder> m_encoder;
    std::unique_ptr<StreamServer> m_server;
};

// One HTTP exchange on a raw socket: the request in the given pieces, the
// whole answer until the server closes (empty when it aborted without one).
inline QByteArray httpExchange(quint16 port, const QList<QByteArray> &pieces, int pauseMs = 10)
{
    // The server runs on this thread: wait with the event loop running, never
    // with the socket's blocking waits.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return "no connection";
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        socket.flush();
        QTest::qWait(pauseMs); // the pieces' pace is the case: the server reads each one apart
    }
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        },
        10000);
    return answer + socket.readAll();
}

inline QByteArray tokenOf(const StreamServer &server)
{
    const QString url = server.urls().value(0);
    return url.mid(url.indexOf(QStringLiteral("t=")) + 2).toLatin1();
}

// A raw TCP client from a chosen loopback address.
inline std::unique_ptr<QTcpSocket> connectFrom(const QString &localAddress, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(localAddress));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

} // namespace viewertest
