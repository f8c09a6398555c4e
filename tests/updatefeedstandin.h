#pragma once

// The update feed on loopback: fixed answers per path over HTTPS (with a
// test authority's certificate, see testpki.h) or plain HTTP, optionally
// stalling, trickling or cutting the connection mid-body. Shared by the
// update checker's own tests, the interface's and the benchmarks.

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

class FeedServer : public QObject
{
public:
    struct Route
    {
        QByteArray body;
        int status = 200;
        qsizetype stallAfterBytes = -1; // send this much of the body, then go silent
        bool announceLength = true;     // without it the body ends when the connection closes
        qsizetype cutAfterBytes = -1;   // send this much of the body, then drop the connection
        QByteArray contentType;         // sent when not empty
        int trickleEveryMs = 0;         // send the body one byte at a time, this often
    };

    // HTTPS with this configuration's certificate.
    bool start(const QSslConfiguration &tls)
    {
        auto *server = new QSslServer(this);
        server->setSslConfiguration(tls);
        connect(server, &QSslServer::pendingConnectionAvailable, this, [this] { acceptAll(); });
        m_server = server;
        m_scheme = QStringLiteral("https");
        return m_server->listen(QHostAddress::LocalHost, 0);
    }
    // Plain HTTP.
    bool startPlain()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] { acceptAll(); });
        m_scheme = QStringLiteral("http");
        return m_server->listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_scheme).arg(m_server ? m_server->serverPort() : 0).arg(path);
    }
    void setRoute(const QByteArray &path, const Route &route) { m_routes.insert(path, route); }
    void clearRoutes()
    {
        m_routes.clear();
        m_hits.clear();
    }
    int hits(const QByteArray &path) const { return m_hits.value(path); }

private:
    void acceptAll()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
            onData(socket);
        }
    }

    void onData(QTcpSocket *socket)
    {
        QByteArray &pending = m_requests[socket];
        pending += socket->readAll();
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray path = pending.left(pending.indexOf("\r\n")).split(' ').value(1);
        pending.clear();
        ++m_hits[path];

        const Route route = m_routes.value(path, Route{"not here", 404});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\nConnection: close\r\n";
        if (!route.contentType.isEmpty())
            head += "Content-Type: " + route.contentType + "\r\nCache-Control: no-store\r\n";
        if (route.announceLength)
            head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        socket->write(head + "\r\n");
        if (route.stallAfterBytes >= 0) {
            socket->write(route.body.left(route.stallAfterBytes));
            socket->flush();
            return; // stays open and silent
        }
        if (route.trickleEveryMs > 0) {
            auto *timer = new QTimer(socket);
            auto sent = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = route.body] {
                if (*sent >= body.size()) {
                    timer->stop();
                    socket->disconnectFromHost();
                    return;
                }
                socket->write(body.mid((*sent)++, 1));
            });
            timer->start(route.trickleEveryMs);
            return;
        }
        if (route.cutAfterBytes >= 0) {
            socket->write(route.body.left(route.cutAfterBytes));
            socket->flush();
            socket->abort();
            return;
        }
        socket->write(route.body);
        socket->disconnectFromHost();
    }

    QTcpServer *m_server = nullptr; // child
    QString m_scheme;
    QHash<QByteArray, Route> m_routes;
    QHash<QByteArray, int> m_hits;
    QHash<QTcpSocket *, QByteArray> m_requests;
};
