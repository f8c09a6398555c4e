#include "platforms/oauthcallbacklistener.h"

#include "core/constanttime.h"
#include "core/httprequestparser.h"
#include "core/logcategories.h"
#include "core/ownedsingleshot.h"
#include "delivery/httpconnectiongate.h"
#include "delivery/streamserver.h"
#include "host/tcpsockets.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <optional>

namespace {

// The bytes collected so far live on the socket itself.
const char *const kBufferProperty = "tvsAuthBuf";

const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");

// The method and target of a request's first line; nothing when the line is
// empty or has fewer than two parts. Header lines (and any body) play no
// part in a callback, so only the request line goes through the parser.
std::optional<HttpRequest> requestLine(const QByteArray &request)
{
    const qsizetype lineEnd = request.indexOf("\r\n");
    if (lineEnd <= 0)
        return std::nullopt;
    HttpRequest parsed;
    if (HttpRequestParser::parse(request.left(lineEnd) + kHeadEnd, &parsed, int(lineEnd) + 4) <= 0)
        return std::nullopt;
    return parsed;
}

const QString kPagePrefix = QStringLiteral(
    "<!doctype html><html><head><meta charset='utf-8'><title>%1</title><style>body{background:#07050b;color:#e9e0ff;"
    "font:16px system-ui,Segoe UI,sans-serif;display:grid;place-items:center;height:100vh;margin:0}.card{padding:24px "
    "32px;border-radius:12px;background:#120b1c;border:1px solid #7b3fe4}</style></head><body><div class='card'>");
const QString kPageSuffix = QStringLiteral("</div></body></html>");

} // namespace

OAuthCallbackListener::Site OAuthCallbackListener::twitch()
{
    return {QStringLiteral("/zodidiv/auth/twitch/callback"), QStringLiteral("TavrelStream Twitch Sign-In"),
            QStringLiteral("Twitch connected to TavrelStream. You may close this browser tab."),
            QStringLiteral("Twitch authorization was denied or failed. You may close this tab.")};
}

OAuthCallbackListener::Site OAuthCallbackListener::youTube()
{
    return {QStringLiteral("/zodidiv/auth/youtube/callback"), QStringLiteral("TavrelStream YouTube Sign-In"),
            QStringLiteral("YouTube connected to TavrelStream. You may close this browser tab."),
            QStringLiteral("YouTube authorization was denied or failed. You may close this tab.")};
}

OAuthCallbackListener::OAuthCallbackListener(const Site &site, const QByteArray &expectedState, QObject *parent)
    : QObject(parent), m_site(site), m_expectedState(expectedState),
      m_gate(new HttpConnectionGate({StreamServer::kHttpHeadTimeoutMs, StreamServer::kHttpConnectionTimeoutMs,
                                     StreamServer::kMaxHttpConnections, StreamServer::kMaxHttpConnectionsPerAddress},
                                    this))
{
    connect(m_gate, &HttpConnectionGate::dropped, this, [this](QTcpSocket *socket, const QString &reason) {
        qCDebug(lcSignIn, "sign-in callback: connection cut: %s", qPrintable(reason));
        disconnect(socket, nullptr, this, nullptr);
    });
}

OAuthCallbackListener::~OAuthCallbackListener() = default;

QList<QHostAddress> OAuthCallbackListener::addressesOf(const QString &host)
{
    if (const QHostAddress literal(host); !literal.isNull())
        return {literal};
    QList<QHostAddress> addresses{QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return addresses;
    // Usually the same two, from /etc/hosts. A name the system maps
    // elsewhere is left out: the listener serves loopback peers only.
    for (const QHostAddress &address : QHostInfo::fromName(host).addresses()) {
        if (address.isLoopback() && !addresses.contains(address))
            addresses << address;
    }
    return addresses;
}

bool OAuthCallbackListener::listen(quint16 port, const QList<QHostAddress> &addresses)
{
    // A port the system chose on the first address may be taken on another:
    // a few more tries with other free ports.
    constexpr int kFreePortTries = 8;
    for (int attempt = 0; attempt < (port == 0 ? kFreePortTries : 1); ++attempt) {
        const Bind bind = listenOnAll(port, addresses);
        if (bind == Bind::Held)
            return true;
        if (bind == Bind::Failed)
            return false;
    }
    return false;
}

OAuthCallbackListener::Bind OAuthCallbackListener::listenOnAll(quint16 port, const QList<QHostAddress> &addresses)
{
    close();
    qDeleteAll(m_servers);
    m_servers.clear();
    const bool portChosenHere = port == 0;
    QString skipped;
    for (const QHostAddress &address : addresses) {
        auto *server = new QTcpServer(this);
        // Connections that are cut reconnect at once: the kernel's queue
        // must hold them and the browser's callback besides.
        server->setListenBacklogSize(StreamServer::kHttpListenBacklog);
        if (!server->listen(address, port)) {
            const QAbstractSocket::SocketError error = server->serverError();
            const QString why = QStringLiteral("%1 (%2)").arg(server->errorString(), address.toString());
            delete server;
            if (error == QAbstractSocket::SocketAddressNotAvailableError ||
                error == QAbstractSocket::UnsupportedSocketOperationError) {
                skipped = why;
                continue;
            }
            m_errorString = why;
            const bool retry = portChosenHere && !m_servers.isEmpty() && error == QAbstractSocket::AddressInUseError;
            close();
            qDeleteAll(m_servers);
            m_servers.clear();
            return retry ? Bind::PortTaken : Bind::Failed;
        }
        port = server->serverPort();
        // As on the viewer page: silent connections wait in the system.
        deferAcceptUntilData(server->socketDescriptor(), StreamServer::kHttpHeadTimeoutMs / 1000);
        acceptAtMostPerTurn(server, kAcceptsPerTurn, this,
                            [this](QTcpSocket *socket) { acceptCallbackConnection(socket); });
        m_servers << server;
    }
    if (m_servers.isEmpty()) {
        m_errorString = skipped.isEmpty() ? QStringLiteral("no address to listen on") : skipped;
        return Bind::Failed;
    }
    m_errorString.clear();
    return Bind::Held;
}

quint16 OAuthCallbackListener::port() const
{
    return m_servers.isEmpty() ? 0 : m_servers.first()->serverPort();
}

QString OAuthCallbackListener::errorString() const
{
    return m_errorString;
}

void OAuthCallbackListener::close()
{
    for (QTcpServer *server : std::as_const(m_servers))
        server->close();
}

int OAuthCallbackListener::connectionCount() const
{
    return m_gate->connectionCount();
}

void OAuthCallbackListener::acceptCallbackConnection(QTcpSocket *socket)
{
    if (!socket->peerAddress().isLoopback()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (!m_gate->admit(socket))
        return;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readCallbackRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void OAuthCallbackListener::readCallbackRequest(QTcpSocket *socket)
{
    // Read by the size waiting, not readAll(): that reserves a whole read
    // chunk (16 KiB) for the few bytes of a half-sent head, and the buffer
    // kept here would hold all of it for as long as the connection lives.
    const QByteArray bytes = socket->property(kBufferProperty).toByteArray() +
                             socket->read(std::min<qint64>(socket->bytesAvailable(), kMaxHeadBytes + 1));
    if (!bytes.contains(kHeadEnd)) {
        if (bytes.size() <= kMaxHeadBytes)
            socket->setProperty(kBufferProperty, bytes);
        else
            socket->abort();
        return;
    }
    // One request per connection: whatever follows is not read. Answered,
    // the socket outlives the listener on its own deadline (see
    // writeHtmlResponse), out of the gate's care.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    m_gate->forget(socket);

    const OAuthCallback callback = parseCallbackRequest(bytes, m_site.callbackPath, m_expectedState);
    if (!callback.pathMatched) {
        writeHtmlResponse(socket, 404, QStringLiteral("Not found."));
    } else if (!callback.stateValid) {
        // A forged or stale redirect: refused, and the wait goes on.
        writeHtmlResponse(socket, 400, QStringLiteral("State mismatch. Sign-in rejected for CSRF protection."));
    } else if (!callback.error.isEmpty() || callback.code.isEmpty()) {
        writeHtmlResponse(socket, 400, m_site.failureText);
        emit authorizationFailed(callback.errorDescription.isEmpty() ? callback.error : callback.errorDescription);
    } else {
        writeHtmlResponse(socket, 200, m_site.successText);
        emit codeReceived(callback.code);
    }
}

OAuthCallback OAuthCallbackListener::parseCallbackRequest(const QByteArray &request, const QString &callbackPath,
                                                          const QByteArray &expectedState)
{
    OAuthCallback callback;
    const std::optional<HttpRequest> line = requestLine(request);
    if (!line || line->method != "GET")
        return callback;
    const QUrl url(QString::fromUtf8(line->target), QUrl::TolerantMode);
    if (url.path(QUrl::FullyDecoded) != callbackPath)
        return callback;
    callback.pathMatched = true;
    const QUrlQuery query(url);
    callback.stateValid =
        constantTimeEquals(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toUtf8(), expectedState);
    callback.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    callback.error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    callback.errorDescription = query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
    return callback;
}

QByteArray OAuthCallbackListener::htmlResponse(int statusCode, const QString &pageTitle, const QString &pageText)
{
    return httpResponse(statusCode, "text/html; charset=utf-8",
                        (kPagePrefix.arg(pageTitle) + pageText + kPageSuffix).toUtf8());
}

void OAuthCallbackListener::writeHtmlResponse(QTcpSocket *socket, int statusCode, const QString &pageText)
{
    socket->write(htmlResponse(statusCode, m_site.pageTitle, pageText));
    // The service deletes the listener as soon as it hears the outcome, and
    // with it every socket still its child: this one must outlive it until
    // the page has left, or the browser gets an empty reply.
    socket->setParent(nullptr);
    singleShotOwnedBy(socket, kAnsweredLingerMs, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}
