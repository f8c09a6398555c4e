#pragma once

// Clients that hold a listener's connections without ever finishing a
// request, for the tests of every small HTTP listener.

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

// Clients that hold HTTP connections without ever finishing a request, and
// (unless told otherwise) connect again whenever the server cuts them:
// partial heads ("GET /?t=" and then one byte a second), or connections that
// send nothing at all.
class SlowClients : public QObject
{
public:
    // From `addresses` loopback addresses, `prefix` followed by 1, 2, ...;
    // "127.0.0." with one address is the loopback address every other
    // client of the test uses.
    SlowClients(quint16 port, int count, int addresses, bool trickle,
                const QString &prefix = QStringLiteral("127.0.1."), bool reconnect = true)
        : m_port(port), m_trickle(trickle), m_reconnect(reconnect)
    {
        for (int i = 0; i < count; ++i)
            open(prefix + QString::number(1 + i % addresses));
        if (trickle) {
            m_tick.setInterval(1000);
            connect(&m_tick, &QTimer::timeout, this, [this] {
                for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
                    if (socket->state() == QAbstractSocket::ConnectedState)
                        socket->write("a");
                }
            });
            m_tick.start();
        }
    }
    int cuts() const { return m_cuts; }
    int connected() const
    {
        const auto sockets = findChildren<QTcpSocket *>();
        return int(std::count_if(sockets.begin(), sockets.end(),
                                 [](QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; }));
    }

private:
    void open(const QString &address)
    {
        auto *socket = new QTcpSocket(this);
        socket->bind(QHostAddress(address));
        connect(socket, &QTcpSocket::connected, socket, [this, socket] {
            if (m_trickle)
                socket->write("GET /?t=");
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, address] {
            ++m_cuts;
            socket->deleteLater();
            if (m_reconnect)
                QTimer::singleShot(0, this, [this, address] { open(address); });
        });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    bool m_trickle;
    bool m_reconnect;
    QTimer m_tick;
    int m_cuts = 0;
};
