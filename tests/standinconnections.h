#pragma once

// What the HTTP stand-ins share (tests/httpstandin.h for the outside
// services, tests/aistandin.h for local AI servers): reading the one request
// of a connection (request line, headers, a Content-Length body, as a plain
// HTTP/1.1 client sends them), the reason phrases of the status line, and
// ending every open connection with the stand-in so no reply outlives a test.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace standinhttp {

struct RawRequest
{
    QByteArray method;
    QByteArray target;                     // as sent: path and query, still encoded
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

inline QByteArray reasonPhrase(int status)
{
    static const QHash<int, QByteArray> phrases = {{200, "OK"},
                                                   {204, "No Content"},
                                                   {302, "Found"},
                                                   {307, "Temporary Redirect"},
                                                   {308, "Permanent Redirect"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {409, "Conflict"},
                                                   {429, "Too Many Requests"},
                                                   {500, "Internal Server Error"},
                                                   {502, "Bad Gateway"},
                                                   {503, "Service Unavailable"}};
    return phrases.value(status, "Status");
}

// The connections of one stand-in. Declared as its last member, so they end
// before its server does.
class Connections
{
public:
    using OnRequest = std::function<void(QTcpSocket *, const RawRequest &)>;

    Connections() = default;
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;
    ~Connections()
    {
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets)) {
            if (socket)
                socket->abort();
        }
    }

    // Reads the socket's request and hands it over once it is whole; what
    // follows it is read and ignored. The socket goes when it disconnects.
    void accept(QTcpSocket *socket, OnRequest onRequest)
    {
        m_sockets.append(socket);
        auto buffer = std::make_shared<QByteArray>();
        auto handled = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [socket, buffer, handled, onRequest = std::move(onRequest)] {
                             *buffer += socket->readAll();
                             if (*handled)
                                 return;
                             const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
                             if (headerEnd < 0)
                                 return;
                             RawRequest request;
                             const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
                             const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                             request.method = requestLine.value(0);
                             request.target = requestLine.value(1);
                             for (qsizetype i = 1; i < lines.size(); ++i) {
                                 const qsizetype colon = lines[i].indexOf(':');
                                 if (colon > 0)
                                     request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                                            lines[i].mid(colon + 1).trimmed());
                             }
                             const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                             if (buffer->size() < headerEnd + 4 + length)
                                 return;
                             request.body = buffer->mid(headerEnd + 4, length);
                             *handled = true;
                             onRequest(socket, request);
                         });
    }

private:
    QList<QPointer<QTcpSocket>> m_sockets;
};

} // namespace standinhttp
