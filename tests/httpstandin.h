#pragma once

// The HTTP side of the outside services' stand-ins (Twitch, Google): an
// HTTP/1.1 server on 127.0.0.1, plain or over TLS (`useTls` before
// `listen`), that hands each request to the handler of its method and path
// and answers in the service's own wire format. A test can put a scripted
// answer in front of the next request to a path (an error, a delay, a stall,
// a held answer released later, a dropped connection) and reads back every
// request received. One request per connection ("Connection: close"), as a
// server may answer.

#include "tests/standinconnections.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

struct HttpStandInRequest
{
    QByteArray method;
    QByteArray target;                     // as sent: path and query, still encoded
    QByteArray path;                       // the target's path, percent-decoded
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    qint64 receivedMs = 0; // on the stand-in's own monotonic clock

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QUrlQuery query() const { return QUrlQuery(QUrl::fromEncoded(target).query(QUrl::FullyEncoded)); }
    QString queryValue(const QString &name) const { return query().queryItemValue(name, QUrl::FullyDecoded); }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }

    // The query read form-style, as web APIs read it: "+" is a space, %XX a
    // byte. Names in order.
    QList<QPair<QString, QString>> queryForm() const
    {
        const qsizetype mark = target.indexOf('?');
        return mark < 0 ? QList<QPair<QString, QString>>() : decodeForm(target.mid(mark + 1));
    }
    // The first value of a query name read form-style; empty when missing.
    QString queryFormValue(const QString &name) const
    {
        for (const auto &[key, value] : queryForm()) {
            if (key == name)
                return value;
        }
        return {};
    }

    // The body read as application/x-www-form-urlencoded, as a provider reads
    // it: "+" is a space, %XX a byte. Names in order; a repeated name keeps
    // its first value.
    QList<QPair<QString, QString>> form() const { return decodeForm(body); }
    static QList<QPair<QString, QString>> decodeForm(const QByteArray &encoded)
    {
        QList<QPair<QString, QString>> pairs;
        for (const QByteArray &pair : encoded.split('&')) {
            if (pair.isEmpty())
                continue;
            const qsizetype equals = pair.indexOf('=');
            auto decode = [](QByteArray raw) { return QUrl::fromPercentEncoding(raw.replace('+', ' ')); };
            pairs.append({decode(pair.left(equals)), equals < 0 ? QString() : decode(pair.mid(equals + 1))});
        }
        return pairs;
    }
    QString formValue(const QString &name) const
    {
        for (const auto &[key, value] : form()) {
            if (key == name)
                return value;
        }
        return {};
    }
    bool hasFormValue(const QString &name) const
    {
        for (const auto &pair : form()) {
            if (pair.first == name)
                return true;
        }
        return false;
    }

    // One line of the request log.
    QJsonObject toJson() const
    {
        QJsonObject headerObject;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            headerObject.insert(QString::fromLatin1(it.key()), QString::fromUtf8(it.value()));
        return {
            {"method", QString::fromLatin1(method)}, {"receivedMs", receivedMs}, {"target", QString::fromUtf8(target)},
            {"path", QString::fromUtf8(path)},       {"headers", headerObject},  {"body", QString::fromUtf8(body)}};
    }
};

struct HttpStandInReply
{
    enum class Mode {
        Answer,  // status line, headers and body (after delayMs)
        Stall,   // reads the request and never answers
        Drop,    // closes the connection without a reply
        Hold,    // the service's answer, kept until the test releases it
        Endless, // headers without a length, `body`, then `filler` again and again as fast as it is taken
    };
    Mode mode = Mode::Answer;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    QByteArray filler;                    // Endless: sent after the body until the client closes
    qint64 endlessLimitBytes = 256 << 20; // Endless: where the sender gives up
    std::shared_ptr<qint64> endlessSent;  // Endless: bytes sent so far

    // A body that never ends (Mode::Endless); `sent` counts what left.
    static HttpStandInReply endless(const QByteArray &start, std::shared_ptr<qint64> sent)
    {
        HttpStandInReply reply;
        reply.mode = Mode::Endless;
        reply.body = start;
        reply.filler = QByteArray(64 * 1024, 'a');
        reply.endlessSent = std::move(sent);
        return reply;
    }

    HttpStandInReply withBody(const QByteArray &bytes) const
    {
        HttpStandInReply copy = *this;
        copy.body = bytes;
        return copy;
    }
    static HttpStandInReply json(const QJsonObject &object, int status = 200)
    {
        HttpStandInReply reply;
        reply.status = status;
        reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        return reply;
    }
    static HttpStandInReply raw(const QByteArray &body, int status = 200, const QByteArray &type = "text/plain")
    {
        HttpStandInReply reply;
        reply.status = status;
        reply.body = body;
        reply.contentType = type;
        return reply;
    }
    static HttpStandInReply redirect(const QByteArray &location, int status = 302)
    {
        HttpStandInReply reply = raw({}, status, "text/html; charset=utf-8");
        reply.headers.append({"Location", location});
        return reply;
    }
    static HttpStandInReply of(Mode mode)
    {
        HttpStandInReply reply;
        reply.mode = mode;
        return reply;
    }
    HttpStandInReply delayed(int ms) const
    {
        HttpStandInReply copy = *this;
        copy.delayMs = ms;
        return copy;
    }
};

class HttpStandIn
{
public:
    using Handler = std::function<HttpStandInReply(const HttpStandInRequest &)>;

    HttpStandIn() { m_clock.start(); }
    HttpStandIn(const HttpStandIn &) = delete;
    HttpStandIn &operator=(const HttpStandIn &) = delete;

    // Serve HTTPS with this certificate (see tests/testpki.h); before `listen`.
    void useTls(const QSslConfiguration &tls)
    {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(tls);
        // A client that gives up on the handshake must not hold the server's slot.
        server->setHandshakeTimeout(5000);
        m_server = std::move(server);
        m_tls = true;
    }
    bool isTls() const { return m_tls; }

    // Port 0: the system picks a free one.
    bool listen(quint16 port = 0)
    {
        if (!m_server)
            m_server = std::make_unique<QTcpServer>();
        // Emitted for plain connections at once, for TLS ones once the handshake is done.
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                m_connections.accept(socket,
                                     [this](QTcpSocket *s, const standinhttp::RawRequest &raw) { handle(s, raw); });
        });
        return m_server->listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return m_server ? m_server->serverPort() : 0; }
    QString url() const { return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? u"https" : u"http").arg(port()); }
    QString errorString() const { return m_server ? m_server->errorString() : QString(); }

    // The service's own behaviour for one method and path.
    void route(const QByteArray &method, const QByteArray &path, Handler handler)
    {
        m_routes.insert(method + ' ' + path, std::move(handler));
        m_paths.insert(path);
    }

    // The next request to `path` gets `reply` instead of the service's answer.
    // Scripts queue up: each serves one request, in order.
    void scriptNext(const QByteArray &path, const HttpStandInReply &reply) { m_scripts[path].append({reply, false}); }
    // The next request to `path` gets the service's own answer, `ms` later
    // (the service acts on the request at once, as a slow network would).
    void delayNext(const QByteArray &path, int ms)
    {
        HttpStandInReply delay;
        delay.delayMs = ms;
        m_scripts[path].append({delay, true});
    }

    QList<HttpStandInRequest> requests() const { return m_requests; }
    QList<HttpStandInRequest> requestsTo(const QByteArray &path) const
    {
        QList<HttpStandInRequest> found;
        for (const HttpStandInRequest &request : m_requests) {
            if (request.path == path)
                found.append(request);
        }
        return found;
    }
    int countTo(const QByteArray &path) const { return int(requestsTo(path).size()); }
    void clearRequests() { m_requests.clear(); }

    // The next request to `path` is answered by the service, but the answer
    // waits until `release` (a reply in flight while the test acts).
    void holdNext(const QByteArray &path) { scriptNext(path, HttpStandInReply::of(HttpStandInReply::Mode::Hold)); }
    int heldCount() const { return int(m_held.size()); }
    HttpStandInRequest heldRequest(int index) const { return m_held.value(index).request; }
    // Sends the held answer at `index` (0: the oldest still held).
    void release(int index = 0)
    {
        if (index < 0 || index >= m_held.size())
            return;
        Held held = m_held.takeAt(index);
        held.reply.mode = HttpStandInReply::Mode::Answer;
        if (held.socket)
            respond(held.socket, held.reply);
    }
    void releaseAll()
    {
        while (!m_held.isEmpty())
            release(0);
    }

    // Called with every request as it arrives (the helper programs log it).
    std::function<void(const HttpStandInRequest &)> onRequest;

    static QByteArray reasonPhrase(int status) { return standinhttp::reasonPhrase(status); }

private:
    struct Script
    {
        HttpStandInReply reply;
        bool delayOnly;
    };

    void handle(QTcpSocket *socket, const standinhttp::RawRequest &raw)
    {
        HttpStandInRequest request;
        request.method = raw.method;
        request.target = raw.target;
        request.path = QUrl::fromEncoded(request.target).path(QUrl::FullyDecoded).toUtf8();
        request.headers = raw.headers;
        request.body = raw.body;
        request.receivedMs = m_clock.elapsed();
        m_requests.append(request);
        if (onRequest)
            onRequest(request);
        const HttpStandInReply reply = answer(request);
        if (reply.mode == HttpStandInReply::Mode::Hold) {
            m_held.append({socket, reply, request});
            return;
        }
        if (reply.delayMs > 0)
            QTimer::singleShot(reply.delayMs, socket, [socket, reply] { respond(socket, reply); });
        else
            respond(socket, reply);
    }

    HttpStandInReply answer(const HttpStandInRequest &request)
    {
        int delayMs = 0;
        auto scripts = m_scripts.find(request.path);
        bool hold = false;
        if (scripts != m_scripts.end() && !scripts->isEmpty()) {
            const Script script = scripts->takeFirst();
            hold = script.reply.mode == HttpStandInReply::Mode::Hold;
            if (!script.delayOnly && !hold)
                return script.reply;
            delayMs = script.reply.delayMs;
        }
        const auto route = m_routes.constFind(request.method + ' ' + request.path);
        HttpStandInReply reply;
        if (route != m_routes.cend())
            reply = (*route)(request);
        else if (m_paths.contains(request.path))
            reply = HttpStandInReply::json({{"error", "method not allowed"}}, 405);
        else
            reply = HttpStandInReply::json({{"error", "not found"}}, 404);
        reply.delayMs += delayMs;
        if (hold)
            reply.mode = HttpStandInReply::Mode::Hold;
        return reply;
    }

    static void respond(QTcpSocket *socket, const HttpStandInReply &reply)
    {
        using Mode = HttpStandInReply::Mode;
        if (reply.mode == Mode::Stall || reply.mode == Mode::Hold)
            return;
        if (reply.mode == Mode::Drop) {
            socket->abort();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        head += "Content-Type: " + reply.contentType + "\r\n";
        if (reply.mode == Mode::Endless) {
            head += "Connection: close\r\n\r\n";
            socket->write(head + reply.body);
            feedEndless(socket, reply);
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                             [socket, reply] { feedEndless(socket, reply); });
            if (auto *tls = qobject_cast<QSslSocket *>(socket))
                QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket,
                                 [socket, reply] { feedEndless(socket, reply); });
            return;
        }
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        for (const auto &[name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head + reply.body);
        socket->disconnectFromHost();
    }

    // Keeps a few fillers queued, so the sender is never what slows the transfer.
    static void feedEndless(QTcpSocket *socket, const HttpStandInReply &reply)
    {
        // Over TLS what waits is counted after encryption too.
        const auto pending = [socket] {
            const auto *tls = qobject_cast<const QSslSocket *>(socket);
            return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
        };
        while (socket->state() == QAbstractSocket::ConnectedState && pending() < 4 * reply.filler.size()) {
            if (reply.endlessSent && *reply.endlessSent >= reply.endlessLimitBytes) {
                socket->disconnectFromHost();
                return;
            }
            socket->write(reply.filler);
            if (reply.endlessSent)
                *reply.endlessSent += reply.filler.size();
        }
    }

    struct Held
    {
        QPointer<QTcpSocket> socket;
        HttpStandInReply reply;
        HttpStandInRequest request;
    };

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QList<Held> m_held;
    QElapsedTimer m_clock;
    QHash<QByteArray, Handler> m_routes;
    QSet<QByteArray> m_paths;
    QHash<QByteArray, QList<Script>> m_scripts;
    QList<HttpStandInRequest> m_requests;
    standinhttp::Connections m_connections;
};
