#include "delivery/websocketlistener.h"

#include "core/httprequestparser.h"
#include "host/tcpsockets.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>

WebSocketListener::WebSocketListener(const QString &serverName, const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_tcpServer(new QTcpServer(this)),
      m_wsServer(new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this)),
      m_gate(new HttpConnectionGate(
          {limits.headTimeoutMs, limits.headTimeoutMs, limits.maxPendingUpgrades, limits.maxPendingUpgradesPerAddress},
          this)),
      m_share(new WebSocketQueueShare(limits.queue, this))
{
    m_tcpServer->setListenBacklogSize(kListenBacklog);
    // The head it is handed is complete: answering it takes one turn of the
    // event loop; the deadline only catches what it could not answer.
    m_wsServer->setHandshakeTimeout(limits.headTimeoutMs);
    acceptAtMostPerTurn(m_tcpServer, kAcceptsPerTurn, this, [this](QTcpSocket *socket) { acceptConnection(socket); });
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &WebSocketListener::newConnection);
    // Asked while the WebSocket server answers a complete head.
    connect(m_wsServer, &QWebSocketServer::originAuthenticationRequired, this,
            [this](QWebSocketCorsAuthenticator *authenticator) {
                if (m_originAllowed)
                    authenticator->setAllowed(m_originAllowed(authenticator->origin()));
            });
    connect(m_gate, &HttpConnectionGate::dropped, this,
            [this](QTcpSocket *socket, const QString &) { disconnect(socket, nullptr, this, nullptr); });
}

WebSocketListener::~WebSocketListener()
{
    // The gate goes with this object; the sockets it holds go with the
    // TCP server, so it must not hear of them being destroyed.
    m_gate->dropAll();
}

void WebSocketListener::setOriginFilter(std::function<bool(const QString &origin)> allowed)
{
    m_originAllowed = std::move(allowed);
}

void WebSocketListener::setSupportedSubprotocols(const QStringList &protocols)
{
    m_wsServer->setSupportedSubprotocols(protocols);
}

bool WebSocketListener::listen(const QHostAddress &address, quint16 port)
{
    if (!m_tcpServer->listen(address, port))
        return false;
    // WebSocket clients send their upgrade as soon as they are connected: a
    // connection that stays silent waits in the system and takes no slot.
    deferAcceptUntilData(m_tcpServer->socketDescriptor(), std::max(1, m_limits.headTimeoutMs / 1000));
    return true;
}

void WebSocketListener::close()
{
    m_tcpServer->close();
    m_gate->dropAll();
}

bool WebSocketListener::isListening() const
{
    return m_tcpServer->isListening();
}

quint16 WebSocketListener::serverPort() const
{
    return m_tcpServer->serverPort();
}

QString WebSocketListener::errorString() const
{
    return m_tcpServer->errorString();
}

QAbstractSocket::SocketError WebSocketListener::serverError() const
{
    return m_tcpServer->serverError();
}

QWebSocket *WebSocketListener::nextPendingConnection()
{
    QWebSocket *socket = m_wsServer->nextPendingConnection();
    if (socket)
        m_share->bind(socket);
    return socket;
}

void WebSocketListener::acceptConnection(QTcpSocket *socket)
{
    if (m_allowed && !m_allowed(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The system hands over no more than a head may hold: a peer that
    // sends more without ending its head is over the limit, and its
    // bytes wait in the kernel, not here.
    socket->setReadBufferSize(m_limits.maxHeadBytes);
    if (!m_gate->admit(socket))
        return;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { cut(socket); });
    // Its head may have come with the connection.
    if (socket->bytesAvailable() > 0)
        readHead(socket);
}

void WebSocketListener::readHead(QTcpSocket *socket)
{
    // Only looked at: the WebSocket server reads the head itself.
    const QByteArray bytes = socket->peek(m_limits.maxHeadBytes);
    const qsizetype headBytes = HttpRequestParser::parse(bytes, nullptr, m_limits.maxHeadBytes);
    if (headBytes == 0 && bytes.size() < m_limits.maxHeadBytes) {
        m_gate->markSeen(socket, bytes.size());
        return;
    }
    if (headBytes <= 0) {
        // Malformed, or the limit reached without the end of the head.
        cut(socket);
        return;
    }
    m_gate->forget(socket);
    disconnect(socket, nullptr, this, nullptr);
    if (m_sendBufferBytes > 0)
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_sendBufferBytes);
    m_share->adopt(socket);
    // Owned by the WebSocket server from here on, as the sockets it accepts itself.
    socket->setParent(m_wsServer);
    m_wsServer->handleConnection(socket);
}

void WebSocketListener::cut(QTcpSocket *socket)
{
    m_gate->forget(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}
