#include "delivery/streamserver.h"

#include "capture/audiocapture.h"
#include "core/constanttime.h"
#include "core/logcategories.h"
#include "core/ownedsingleshot.h"
#include "core/peeraddress.h"
#include "core/privatefilewrite.h"
#include "core/secrets.h"
#include "delivery/streamencoder.h"
#include "delivery/websocketlistener.h"
#include "host/listenfailure.h"
#include "host/tcpsockets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRandomGenerator64>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtEndian>

#include <algorithm>

namespace {
const QString kExpiredText = QStringLiteral("This viewer link has expired. Open the current link from TavrelStream.");

QByteArray messageHeader(char kind, qint64 timeMs)
{
    QByteArray header(9, Qt::Uninitialized);
    header[0] = kind;
    qToLittleEndian<qint64>(qMax<qint64>(timeMs, 0), header.data() + 1);
    return header;
}

// Closes with a code the page acts on, then lets the close frame reach the
// peer before the socket goes (deleting it at once could lose the frame).
// The socket leaves its server's care: it may outlive a server being
// deleted, and the frame is handed to the system at once, so it still
// leaves when no event loop runs after this (the program's end).
void closeAndDispose(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &reason)
{
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->setParent(nullptr);
    socket->close(code, reason);
    socket->flush();
    singleShotOwnedBy(socket, 3000, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

// Scripted checks open the links from files of the data folder: the
// localhost one, and the first for other devices where this computer has a
// local-network address (without one, an older file would mislead: removed).
void writeTestUrls(const QStringList &urls)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    // Private and whole, and never through a link: they carry the link's token.
    const auto write = [&folder](const QString &name, const QString &url) {
        const QString path = QDir(folder).filePath(name);
        if (url.isEmpty())
            QFile::remove(path);
        else if (QString why; !writePrivateFileAtomically(path, url.toUtf8(), &why))
            qCWarning(lcViewer, "viewer: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                      qPrintable(why));
    };
    write(QStringLiteral("viewer-test-url.txt"), urls.isEmpty() ? QString() : urls.last());
    write(QStringLiteral("viewer-lan-url.txt"), urls.size() > 1 ? urls.first() : QString());
}

// The page is compiled in and never changes: read it once.
const QString &pageTemplate()
{
    static const QString page = [] {
        QFile file(QStringLiteral(":/delivery/web/player.html"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return page;
}
} // namespace

StreamServer::StreamServer(QObject *parent) : QObject(parent), m_status(QStringLiteral("Server off"))
{
    m_aac.open();
    m_backlogClock.start();
    m_httpGate = new HttpConnectionGate(
        {kHttpHeadTimeoutMs, kHttpConnectionTimeoutMs, kMaxHttpConnections, kMaxHttpConnectionsPerAddress}, this);
    connect(m_httpGate, &HttpConnectionGate::dropped, this, [this](QTcpSocket *socket, const QString &reason) {
        qCDebug(lcViewer, "viewer: page connection from %s cut: %s", qPrintable(socket->peerAddress().toString()),
                qPrintable(reason));
        forgetHttpClient(socket);
    });
    m_keyframeTimer = new QTimer(this);
    m_keyframeTimer->setSingleShot(true);
    connect(m_keyframeTimer, &QTimer::timeout, this, &StreamServer::requestKeyframe);
    m_latencyTimer = new QTimer(this);
    m_latencyTimer->setSingleShot(true);
    m_latencyTimer->setInterval(kLatencyUpdateIntervalMs);
    connect(m_latencyTimer, &QTimer::timeout, this, &StreamServer::updateLatency);
    m_audioTimer = new QTimer(this);
    m_audioTimer->setInterval(10);
    connect(m_audioTimer, &QTimer::timeout, this, &StreamServer::audioTick);
    m_audioTimer->start();
}

StreamServer::~StreamServer()
{
    stop();
    if (m_desktopAudio && m_desktopSinkId)
        m_desktopAudio->removeSink(m_desktopSinkId);
    if (m_microphoneAudio && m_microphoneSinkId)
        m_microphoneAudio->removeSink(m_microphoneSinkId);
    m_aac.close();
}

StreamEncoder *StreamServer::encoder() const
{
    return m_encoder.data();
}

void StreamServer::setEncoder(StreamEncoder *encoder)
{
    if (encoder == m_encoder)
        return;
    if (m_encoder) {
        disconnect(m_encoder, nullptr, this, nullptr);
        releaseLiveRun();
    }
    m_encoder = encoder;
    if (m_encoder) {
        connect(m_encoder, &StreamEncoder::packetReady, this, &StreamServer::sendVideo, Qt::QueuedConnection);
        connect(m_encoder, &StreamEncoder::liveConsumersChanged, this, &StreamServer::followLiveRun);
        // A running server with viewers keeps them on the new encoder.
        if (!m_viewers.isEmpty())
            acquireLiveRun();
    }
    emit encoderChanged();
}

void StreamServer::setHttpPort(int port)
{
    if (port == m_httpPort)
        return;
    m_httpPort = port;
    emit portsChanged();
}

void StreamServer::setWsPort(int port)
{
    if (port == m_wsPort)
        return;
    m_wsPort = port;
    emit portsChanged();
}

void StreamServer::setLanOnly(bool lanOnly)
{
    if (lanOnly == m_lanOnly)
        return;
    m_lanOnly = lanOnly;
    emit portsChanged();
}

void StreamServer::updateLatency()
{
    qint64 sum = 0;
    int reports = 0;
    for (const Viewer &viewer : std::as_const(m_viewers)) {
        if (viewer.latencyMs >= 0) {
            sum += viewer.latencyMs;
            ++reports;
        }
    }
    const int latencyMs = reports > 0 ? int(sum / reports) : -1;
    // The toolbar shows it: announced only when the figure changed.
    if (latencyMs == m_latencyMs)
        return;
    m_latencyMs = latencyMs;
    emit latencyChanged();
}

AudioCapture *StreamServer::desktopAudio() const
{
    return m_desktopAudio.data();
}

AudioCapture *StreamServer::microphoneAudio() const
{
    return m_microphoneAudio.data();
}

void StreamServer::setDesktopAudio(AudioCapture *capture)
{
    if (capture == m_desktopAudio)
        return;
    rewireAudio(m_desktopAudio, m_desktopSinkId, capture, false);
}

void StreamServer::setMicrophoneAudio(AudioCapture *capture)
{
    if (capture == m_microphoneAudio)
        return;
    rewireAudio(m_microphoneAudio, m_microphoneSinkId, capture, true);
}

void StreamServer::rewireAudio(QPointer<AudioCapture> &slot, int &sinkId, AudioCapture *capture, bool microphone)
{
    if (slot && sinkId)
        slot->removeSink(sinkId);
    slot = capture;
    sinkId = capture ? capture->addSink(microphone ? m_mixer.microphoneSink() : m_mixer.desktopSink()) : 0;
    emit audioWiringChanged();
}

bool StreamServer::start()
{
    if (m_wsServer)
        return true;
    if (!m_encoder) {
        setStatus(State::StartFailed, QStringLiteral("No encoder attached"));
        return false;
    }
    m_httpServer = new QTcpServer(this);
    // Clients that connect over and over when cut must not fill the kernel's
    // queue of connections waiting for us: a dropped handshake costs the next
    // real client a retry a second later.
    m_httpServer->setListenBacklogSize(kHttpListenBacklog);
    // The stream's upgrade is a request head like the page's, with the same
    // deadline and a small size: no header a viewer's browser sends is long.
    m_wsServer = new WebSocketListener(QStringLiteral("Tavrel"),
                                       {kHttpHeadTimeoutMs,
                                        kMaxPendingUpgrades,
                                        kMaxPendingUpgradesPerAddress,
                                        kMaxUpgradeHeadBytes,
                                        {kMaxBacklogBytes, kMaxBacklogBytesPerAddress, kMaxTotalBacklogBytes,
                                         kMaxViewerReadBytesPerSecond, kStalledViewerMs, 2 * kMaxViewerMessageBytes}},
                                       this);
    connect(m_wsServer->queueShare(), &WebSocketQueueShare::stalled, this, [this](QWebSocket *socket) {
        if (m_viewers.contains(socket)) {
            removeViewer(socket, "not reading its stream");
            return;
        }
        m_wsServer->queueShare()->forget(socket);
        socket->abort();
    });
    m_wsServer->setPeerFilter(
        [this](const QHostAddress &peer) { return !m_lanOnly || peeraddress::isLocalPeer(peer); });
    m_wsServer->setSendBufferBytes(kSocketSendBufferBytes);
    const bool httpOk = m_httpServer->listen(QHostAddress::Any, quint16(m_httpPort));
    const bool wsOk = httpOk && m_wsServer->listen(QHostAddress::Any, quint16(m_wsPort));
    if (!wsOk) {
        // Told where the operator pressed Go live (or gave --live): the port
        // that failed and what to do, not only the system's words.
        const QString why =
            httpOk ? listenFailureText(m_wsPort, m_wsServer->serverError(), m_wsServer->errorString())
                   : listenFailureText(m_httpPort, m_httpServer->serverError(), m_httpServer->errorString());
        delete m_wsServer;
        m_wsServer = nullptr;
        delete m_httpServer;
        m_httpServer = nullptr;
        setStatus(State::StartFailed, QStringLiteral("Could not go live: ") + why);
        return false;
    }
    // Browsers send their request (or their WebSocket handshake) as soon as
    // they are connected: a connection that stays silent waits in the system
    // and takes no slot, however many come from the viewer's own address.
    deferAcceptUntilData(m_httpServer->socketDescriptor(), kHttpHeadTimeoutMs / 1000);
    acceptAtMostPerTurn(m_httpServer, kHttpAcceptsPerTurn, this, [this](QTcpSocket *socket) { acceptHttp(socket); });
    connect(m_wsServer, &WebSocketListener::newConnection, this, &StreamServer::acceptViewer);

    qCInfo(lcViewer, "viewer: page on port %d, stream on port %d", int(m_httpServer->serverPort()),
           int(m_wsServer->serverPort()));
    m_token = newToken();
    setUrls(viewerUrls(m_httpServer->serverPort(), m_token));
    if (qEnvironmentVariableIsSet("TAVREL_TEST"))
        writeTestUrls(m_urls);
    setStatus(State::Running, QStringLiteral("Serving on %1").arg(m_urls.value(0)));
    return true;
}

void StreamServer::stop()
{
    // Going away, not a broken connection: the page knows the server ended
    // the stream (and tries again later, as after any close but a refusal).
    closeAllViewers(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server stopped"));
    releaseLiveRun();
    // Unanswered page requests go before their server, which owns the sockets.
    while (!m_httpClients.empty())
        dropHttpClient(m_httpClients.front().socket, true);
    if (m_wsServer) {
        m_wsServer->close();
        delete m_wsServer;
        m_wsServer = nullptr;
    }
    if (m_httpServer) {
        m_httpServer->close();
        delete m_httpServer;
        m_httpServer = nullptr;
    }
    setUrls({});
    m_keyframeTimer->stop();
    setStatus(State::Off, QStringLiteral("Server off"));
}

void StreamServer::rotateToken()
{
    if (!m_wsServer)
        return;
    m_token = newToken();
    closeAllViewers(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("link rotated"));
    setUrls(viewerUrls(m_httpServer->serverPort(), m_token));
    setStatus(QStringLiteral("New viewer link: %1").arg(m_urls.value(0)));
}

void StreamServer::broadcastText(const QString &json)
{
    m_lastBroadcast = json;
    // A copy: a send can fail and disconnect a viewer, which edits the table.
    const auto sockets = m_viewers.keys();
    for (QWebSocket *socket : sockets) {
        if (m_viewers.contains(socket))
            socket->sendTextMessage(json);
    }
}

quint16 StreamServer::listeningHttpPort() const
{
    return m_httpServer ? m_httpServer->serverPort() : 0;
}

quint16 StreamServer::listeningWsPort() const
{
    return m_wsServer ? m_wsServer->serverPort() : 0;
}

void StreamServer::closeAllViewers(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    // Closing can emit disconnected synchronously: empty the table first and
    // cut this object's links to the sockets before touching them.
    const auto sockets = m_viewers.keys();
    m_viewers.clear();
    for (QWebSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        if (m_wsServer)
            m_wsServer->queueShare()->forget(socket);
        closeAndDispose(socket, code, reason);
    }
    m_latencyTimer->stop();
    updateLatency();
    if (!sockets.isEmpty())
        releaseLiveRun();
}

QByteArray StreamServer::newToken() const
{
    QByteArray raw(16, Qt::Uninitialized);
    QRandomGenerator64::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    return raw.toHex();
}

QStringList StreamServer::viewerUrls(int port, const QByteArray &token)
{
    QStringList urls;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && peeraddress::isLocalPeer(ip))
                urls << QStringLiteral("http://%1:%2/?t=%3")
                            .arg(ip.toString())
                            .arg(port)
                            .arg(QString::fromLatin1(token));
        }
    }
    urls << QStringLiteral("http://localhost:%1/?t=%2").arg(port).arg(QString::fromLatin1(token));
    return urls;
}

QByteArray StreamServer::playerPage(int wsPort, const QByteArray &token)
{
    QString page = pageTemplate();
    page.replace(QStringLiteral("__WS_PORT__"), QString::number(wsPort));
    page.replace(QStringLiteral("__WS_TOKEN__"), QString::fromLatin1(token));
    return page.toUtf8();
}

void StreamServer::acceptHttp(QTcpSocket *socket)
{
    if (m_lanOnly && !peeraddress::isLocalPeer(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The gate keeps the head deadline, the exchange deadline and the caps.
    if (!m_httpGate->admit(socket))
        return;
    m_httpClients.push_back({socket, HttpRequestParser(kMaxHttpHeadBytes), false});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleHttpRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropHttpClient(socket, false); });
}

void StreamServer::setClockForTesting(std::function<qint64()> clock)
{
    m_clock = clock;
    m_httpGate->setClockForTesting(std::move(clock));
}

int StreamServer::httpConnectionCount() const
{
    return int(m_httpClients.size());
}

StreamServer::HttpClient *StreamServer::httpClient(QTcpSocket *socket)
{
    for (HttpClient &client : m_httpClients) {
        if (client.socket == socket)
            return &client;
    }
    return nullptr;
}

void StreamServer::forgetHttpClient(QTcpSocket *socket)
{
    const auto it = std::find_if(m_httpClients.begin(), m_httpClients.end(),
                                 [socket](const HttpClient &client) { return client.socket == socket; });
    if (it == m_httpClients.end())
        return;
    m_httpClients.erase(it);
    disconnect(socket, nullptr, this, nullptr);
}

void StreamServer::dropHttpClient(QTcpSocket *socket, bool abort)
{
    if (!socket || !httpClient(socket))
        return;
    forgetHttpClient(socket);
    m_httpGate->forget(socket);
    if (abort)
        socket->abort();
    socket->deleteLater();
}

void StreamServer::handleHttpRequest(QTcpSocket *socket)
{
    HttpClient *client = httpClient(socket);
    const QByteArray bytes = socket->readAll();
    if (!client || client->answered)
        return; // one request per connection
    const HttpRequestParser::State state = client->parser.feed(bytes);
    if (state == HttpRequestParser::Incomplete)
        return;
    if (state == HttpRequestParser::TooLarge) {
        dropHttpClient(socket, true);
        return;
    }
    const HttpRequest &request = client->parser.request();
    QByteArray answer;
    if (state != HttpRequestParser::Complete || request.method != "GET" ||
        (request.path != "/" && request.path != "/index.html"))
        answer = httpResponse(404, "text/plain", "not found");
    else if (request.hasQuery && constantTimeEquals(request.queryValue("t"), m_token))
        answer = httpResponse(200, "text/html; charset=utf-8",
                              playerPage(m_wsServer ? m_wsServer->serverPort() : m_wsPort, m_token));
    else
        answer = httpResponse(403, "text/plain; charset=utf-8", kExpiredText.toUtf8());
    client->answered = true;
    m_httpGate->markAnswered(socket);
    socket->write(answer);
    socket->disconnectFromHost();
}

void StreamServer::acceptViewer()
{
    while (QWebSocket *socket = m_wsServer->nextPendingConnection()) {
        // Before anything is read: a peer that announces a huge message or
        // frame is dropped instead of buffered (Qt closes it with 1009).
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxViewerMessageBytes));
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxViewerMessageBytes));
        if (m_lanOnly && !peeraddress::isLocalPeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QByteArray presented =
            QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toLatin1();
        if (!constantTimeEquals(presented, m_token)) {
            // An old link, most likely: worth seeing when a viewer says the page does not play.
            qCInfo(lcViewer, "viewer: join from %s refused: bad token", qPrintable(socket->peerAddress().toString()));
            closeAndDispose(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("bad token"));
            continue;
        }
        if (m_viewers.size() >= kMaxViewers && !makeRoomForViewer()) {
            qCInfo(lcViewer, "viewer: join from %s refused: %d viewers already",
                   qPrintable(socket->peerAddress().toString()), kMaxViewers);
            // The page tells its viewer the limit: it is in the reason.
            closeAndDispose(socket, QWebSocketProtocol::CloseCode(kCloseTryAgainLater),
                            QStringLiteral("viewer limit %1").arg(kMaxViewers));
            continue;
        }
        qCInfo(lcViewer, "viewer: joined from %s", qPrintable(socket->peerAddress().toString()));
        Viewer viewer;
        viewer.lastTakenMs = backlogClockMs();
        m_viewers.insert(socket, viewer);
        // The socket took what it was handed: more may go.
        connect(socket, &QWebSocket::bytesWritten, this, [this, socket] { handOver(socket); });
        if (m_aac.isOpen())
            socket->sendTextMessage(QString::fromUtf8(m_aac.configurationMessage()));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
            const QByteArray reply = handleViewerText(socket, text);
            // A viewer over its share is not reading: no answer piles up for it.
            if (!reply.isEmpty() && m_wsServer->queueShare()->mayQueue(socket, reply.size()))
                socket->sendTextMessage(QString::fromUtf8(reply));
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { removeViewer(socket); });
        if (m_encoder) {
            // The first viewer starts the run (or, when a publisher already
            // runs it, asks for a key frame); a later one asks for a key frame.
            if (!m_holdsLiveRun)
                acquireLiveRun();
            else
                requestKeyframe();
        }
        if (!m_lastBroadcast.isEmpty())
            socket->sendTextMessage(m_lastBroadcast);
        setStatus(QStringLiteral("%1 viewer(s)").arg(m_viewers.size()));
    }
}

QByteArray StreamServer::handleViewerText(QWebSocket *socket, const QString &text)
{
    const auto viewer = m_viewers.find(socket);
    if (viewer == m_viewers.end())
        return {};
    if (text == QStringLiteral("key")) {
        // The page dropped what it had: of the pictures queued for it, only
        // those from the newest key frame on are of use; without one it
        // waits for the next.
        if (!viewer->queue.startAtNewestKeyFrame()) {
            viewer->waitingForKeyFrame = true;
            requestKeyframe();
        }
        return {};
    }
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const qint64 nowMs = m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
    if (message.contains(QStringLiteral("ping"))) {
        if (nowMs - viewer->pingWindowStartMs >= 1000) {
            viewer->pingWindowStartMs = nowMs;
            viewer->pingsInWindow = 0;
        }
        if (++viewer->pingsInWindow > kMaxPingsPerSecond)
            return {};
        QJsonObject pong{{QStringLiteral("pong"), message.value(QStringLiteral("ping"))},
                         {QStringLiteral("server"), double(nowMs)}};
        return QJsonDocument(pong).toJson(QJsonDocument::Compact);
    }
    if (message.contains(QStringLiteral("latency"))) {
        if (nowMs - viewer->latencyWindowStartMs >= 1000) {
            viewer->latencyWindowStartMs = nowMs;
            viewer->latencyReportsInWindow = 0;
        }
        if (++viewer->latencyReportsInWindow > kMaxLatencyReportsPerSecond)
            return {};
        // Whole milliseconds below a minute; anything else is no measurement.
        const int latency = message.value(QStringLiteral("latency")).toInt(-1);
        if (latency >= 0 && latency <= 59999) {
            viewer->latencyMs = latency;
            // Taken now, shown with the others' at the next update.
            if (!m_latencyTimer->isActive())
                m_latencyTimer->start();
        }
    }
    return {};
}

void StreamServer::removeViewer(QWebSocket *socket, const char *dropReason)
{
    const auto viewer = m_viewers.find(socket);
    if (viewer == m_viewers.end())
        return;
    const bool hadLatency = viewer->latencyMs >= 0;
    if (viewer->catchUps > 0)
        qCInfo(lcViewer,
               "viewer: %s fell more than %d ms behind %d times, and went on from a newer key frame each time",
               qPrintable(socket->peerAddress().toString()), kMaxQueuedMs, viewer->catchUps);
    m_viewers.erase(viewer);
    if (dropReason)
        qCInfo(lcViewer, "viewer: %s dropped: %s", qPrintable(socket->peerAddress().toString()), dropReason);
    else if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        qCInfo(lcViewer, "viewer: %s dropped: a message over %lld bytes", qPrintable(socket->peerAddress().toString()),
               kMaxViewerMessageBytes);
    else
        qCInfo(lcViewer, "viewer: %s left", qPrintable(socket->peerAddress().toString()));
    disconnect(socket, nullptr, this, nullptr);
    if (m_wsServer)
        m_wsServer->queueShare()->forget(socket);
    // A viewer that does not read would not take a close frame either: cut,
    // its queue is freed now rather than after a close grace.
    if (dropReason)
        socket->abort();
    socket->deleteLater();
    if (hadLatency)
        updateLatency();
    if (m_viewers.isEmpty())
        releaseLiveRun();
    setStatus(QStringLiteral("%1 viewer(s)").arg(m_viewers.size()));
}

qint64 StreamServer::backlogClockMs() const
{
    return m_clock ? m_clock() : m_backlogClock.elapsed();
}

qint64 StreamServer::viewerBacklogShareBytes() const
{
    return std::min(kMaxBacklogBytes, kMaxTotalBacklogBytes / std::max<qsizetype>(1, m_viewers.size()));
}

qint64 StreamServer::backlogBytes(const QWebSocket *socket, const Viewer &viewer)
{
    return viewer.queue.bytes() + socket->bytesToWrite();
}

qint64 StreamServer::heldBytes() const
{
    qint64 bytes = 0;
    for (auto it = m_viewers.cbegin(); it != m_viewers.cend(); ++it)
        bytes += backlogBytes(it.key(), *it);
    return bytes;
}

bool StreamServer::dropIfStalled(QWebSocket *socket, Viewer &viewer, qint64 shareBytes)
{
    const qint64 nowMs = backlogClockMs();
    // Its connection has taken nothing for long: it does not read at all.
    // (One that reads, however slowly, is kept near live by catchUp.)
    if (viewer.socketBytes > 0 && nowMs - viewer.lastTakenMs >= kStalledViewerMs) {
        removeViewer(socket, "not reading its stream");
        return true;
    }
    // Behind until it has caught up well (half its share): a viewer that
    // does not read at all lets the system take a little more now and then,
    // which must not count as catching up.
    const qint64 waitingBytes = backlogBytes(socket, viewer);
    if (waitingBytes <= shareBytes / 2) {
        viewer.overBacklogSinceMs = -1;
        return false;
    }
    if (waitingBytes <= shareBytes)
        return false;
    if (viewer.overBacklogSinceMs < 0) {
        viewer.overBacklogSinceMs = nowMs;
        return false;
    }
    if (nowMs - viewer.overBacklogSinceMs < kStalledViewerMs)
        return false;
    removeViewer(socket, "not reading its stream");
    return true;
}

qint64 StreamServer::behindSinceMs(const Viewer &viewer, qint64 nowMs) const
{
    qint64 sinceMs = viewer.overBacklogSinceMs;
    const bool stuck = viewer.socketBytes > 0 && nowMs - viewer.lastTakenMs >= kStuckViewerMs;
    if (stuck && (sinceMs < 0 || viewer.lastTakenMs < sinceMs))
        sinceMs = viewer.lastTakenMs;
    return sinceMs;
}

bool StreamServer::makeRoomForViewer()
{
    const qint64 nowMs = backlogClockMs();
    QWebSocket *victim = nullptr;
    qint64 victimSinceMs = 0;
    for (auto it = m_viewers.cbegin(); it != m_viewers.cend(); ++it) {
        const qint64 sinceMs = behindSinceMs(*it, nowMs);
        if (sinceMs >= 0 && (!victim || sinceMs < victimSinceMs)) {
            victim = it.key();
            victimSinceMs = sinceMs;
        }
    }
    if (!victim)
        return false;
    removeViewer(victim, "behind its stream, made room for a new viewer");
    return true;
}

void StreamServer::catchUp(QWebSocket *socket, Viewer &viewer, qint64 nowMs)
{
    const ViewerQueue::CatchUp result = viewer.queue.catchUp(nowMs, kMaxQueuedMs);
    if (result == ViewerQueue::CatchUp::InTime)
        return;
    ++m_catchUps;
    if (viewer.catchUps++ == 0)
        qCInfo(lcViewer,
               "viewer: %s takes its stream slower than it comes: what waits for it longer than %d ms is "
               "dropped, and it goes on from a newer key frame",
               qPrintable(socket->peerAddress().toString()), kMaxQueuedMs);
    if (result == ViewerQueue::CatchUp::NeedsKeyFrame) {
        viewer.waitingForKeyFrame = true;
        requestKeyframe();
    }
}

void StreamServer::handOver(QWebSocket *socket)
{
    const qint64 nowMs = backlogClockMs();
    auto viewer = m_viewers.find(socket);
    if (viewer == m_viewers.end())
        return;
    const qint64 inSocket = socket->bytesToWrite();
    if (inSocket == 0 || inSocket < viewer->socketBytes)
        viewer->lastTakenMs = nowMs;
    while (!viewer->queue.isEmpty() && socket->bytesToWrite() < kSocketHandOverBytes) {
        const QByteArray message = viewer->queue.front();
        viewer->queue.pop();
        socket->sendBinaryMessage(message);
        // A failing send can disconnect the viewer, which edits the table.
        viewer = m_viewers.find(socket);
        if (viewer == m_viewers.end())
            return;
    }
    viewer->socketBytes = socket->bytesToWrite();
}

void StreamServer::serviceViewers()
{
    const qint64 shareBytes = viewerBacklogShareBytes();
    const qint64 nowMs = backlogClockMs();
    // A copy: cutting a viewer or a failing send edits the table.
    const auto sockets = m_viewers.keys();
    for (QWebSocket *socket : sockets) {
        const auto viewer = m_viewers.find(socket);
        if (viewer == m_viewers.end())
            continue;
        const qint64 inSocket = socket->bytesToWrite();
        if (inSocket == 0 || inSocket < viewer->socketBytes)
            viewer->lastTakenMs = nowMs;
        viewer->socketBytes = inSocket;
        if (dropIfStalled(socket, *viewer, shareBytes))
            continue;
        catchUp(socket, *viewer, nowMs);
        handOver(socket);
    }
}

void StreamServer::acquireLiveRun()
{
    // Starts the run, or (when a publisher already runs it) asks for a key
    // frame for this first viewer. False while the encoder records a file.
    m_holdsLiveRun = m_encoder && m_encoder->acquireLiveRun(this);
}

void StreamServer::followLiveRun()
{
    // The operator's stop ends the run for every consumer: the next viewer
    // to join must start it again, not wait on a hold that is gone.
    m_holdsLiveRun = m_encoder && m_encoder->holdsLiveRun(this);
}

void StreamServer::releaseLiveRun()
{
    if (m_holdsLiveRun && m_encoder)
        m_encoder->releaseLiveRun(this);
    m_holdsLiveRun = false;
}

void StreamServer::requestKeyframe()
{
    if (!m_encoder)
        return;
    if (m_keyframeClock.isValid() && m_keyframeClock.elapsed() < kKeyframeIntervalMs) {
        // Too soon after the last one: one request waits for the window to pass.
        if (!m_keyframeTimer->isActive())
            m_keyframeTimer->start(int(kKeyframeIntervalMs - m_keyframeClock.elapsed()));
        return;
    }
    m_keyframeClock.start();
    ++m_keyframeRequestsSent;
    m_encoder->requestKeyframe();
}

void StreamServer::sendVideo(const QByteArray &annexB, bool keyframe, qlonglong /*ptsMs*/)
{
    if (m_viewers.isEmpty())
        return;
    // Built once; every viewer shares the same bytes.
    const QByteArray message =
        messageHeader(keyframe ? ViewerQueue::VideoKey : ViewerQueue::VideoDelta, QDateTime::currentMSecsSinceEpoch()) +
        annexB;
    const qint64 nowMs = backlogClockMs();
    bool overflow = false;
    const qint64 shareBytes = viewerBacklogShareBytes();
    // Only queued here (nothing is sent, so no viewer leaves meanwhile).
    for (auto viewer = m_viewers.begin(); viewer != m_viewers.end(); ++viewer) {
        const bool withinShare = backlogBytes(viewer.key(), *viewer) <= shareBytes;
        if (viewer->waitingForKeyFrame) {
            if (!keyframe)
                continue;
            viewer->waitingForKeyFrame = false;
        }
        if (withinShare) {
            viewer->queue.push(message, nowMs);
        } else {
            viewer->waitingForKeyFrame = true;
            ++m_backlogDrops;
            overflow = true;
        }
    }
    if (overflow)
        requestKeyframe();
    serviceViewers();
}

void StreamServer::audioTick()
{
    m_mixer.mixDueInto(m_mixBuffer);
    if (m_viewers.isEmpty())
        return;
    if (!m_mixBuffer.empty() && m_aac.isOpen()) {
        const QList<AacPacket> packets = m_aac.encode(m_mixBuffer.data(), int(m_mixBuffer.size() / 2));
        const qint64 shareBytes = viewerBacklogShareBytes();
        const qint64 nowMs = backlogClockMs();
        for (const AacPacket &packet : packets) {
            const QByteArray message = ViewerAacEncoder::audioMessage(packet);
            for (auto viewer = m_viewers.begin(); viewer != m_viewers.end(); ++viewer) {
                if (backlogBytes(viewer.key(), *viewer) <= shareBytes)
                    viewer->queue.push(message, nowMs);
            }
        }
    }
    // Also without sound: sockets that took what they had get more.
    serviceViewers();
}

void StreamServer::setUrls(const QStringList &urls)
{
    if (urls == m_urls)
        return;
    m_urls = urls;
    // Once per link: joins and leaves change the state, not the link.
    if (!m_urls.isEmpty())
        qCInfo(lcViewer, "Viewer link: %s", qPrintable(m_urls.first()));
}

void StreamServer::setStatus(const QString &status)
{
    setStatus(m_state, status);
}

void StreamServer::setStatus(State state, const QString &status)
{
    const QString shown = redactSecrets(status);
    // Every change is logged but those that carry the link, which has its own line.
    if (state == State::StartFailed)
        qCWarning(lcViewer, "viewer: %s", qPrintable(shown));
    else if (shown != m_status && (m_urls.isEmpty() || !shown.contains(m_urls.first())))
        qCInfo(lcViewer, "viewer: %s", qPrintable(shown));
    m_state = state;
    m_status = shown;
    emit stateChanged();
}
