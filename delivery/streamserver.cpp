#include "streamserver.h"

#include "capture/audiocapture.h"
#include "delivery/streamencoder.h"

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
#include <QWebSocketServer>
#include <QtEndian>

namespace {
enum ViewerMessageKind : char { VideoDelta = 0, VideoKey = 1, Audio = 2 };

const char *const kHttpBufferProperty = "tvsBuf";
const QString kExpiredText = QStringLiteral("This viewer link has expired. Open the current link from TavrelStream.");

QByteArray messageHeader(char kind, qint64 timeMs)
{
    QByteArray header(9, Qt::Uninitialized);
    header[0] = kind;
    qToLittleEndian<qint64>(qMax<qint64>(timeMs, 0), header.data() + 1);
    return header;
}

QByteArray httpAnswer(int code, const QByteArray &body)
{
    QByteArray head;
    switch (code) {
    case 200:
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
        break;
    case 403:
        head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n";
        break;
    default:
        head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
        break;
    }
    return head + "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

// Closes with a code the page acts on, then lets the close frame reach the
// peer before the socket goes (deleting it at once could lose the frame).
void closeAndDispose(QWebSocket *socket, const QString &reason)
{
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    QTimer::singleShot(3000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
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

bool constantTimeEquals(const QByteArray &presented, const QByteArray &expected)
{
    if (expected.isEmpty() || presented.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}

StreamServer::StreamServer(QObject *parent) : QObject(parent), m_status(QStringLiteral("Server off"))
{
    m_aac.open();
    m_keyframeTimer = new QTimer(this);
    m_keyframeTimer->setSingleShot(true);
    connect(m_keyframeTimer, &QTimer::timeout, this, &StreamServer::requestKeyframe);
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
        // A running server with viewers keeps them on the new encoder.
        if (!m_viewerTable.isEmpty())
            m_holdsLiveRun = m_encoder->acquireLiveRun(this);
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

int StreamServer::latencyMs() const
{
    if (m_latencyTable.isEmpty())
        return -1;
    qint64 sum = 0;
    for (int v : m_latencyTable)
        sum += v;
    return int(sum / m_latencyTable.size());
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
        setStatus(QStringLiteral("No encoder attached"));
        return false;
    }
    m_httpServer = new QTcpServer(this);
    m_wsServer = new QWebSocketServer(QStringLiteral("Tavrel"), QWebSocketServer::NonSecureMode, this);
    const bool httpOk = m_httpServer->listen(QHostAddress::Any, quint16(m_httpPort));
    const bool wsOk = httpOk && m_wsServer->listen(QHostAddress::Any, quint16(m_wsPort));
    if (!wsOk) {
        const QString error = httpOk ? m_wsServer->errorString() : m_httpServer->errorString();
        delete m_wsServer;
        m_wsServer = nullptr;
        delete m_httpServer;
        m_httpServer = nullptr;
        setStatus(QStringLiteral("Cannot listen: ") + error);
        return false;
    }
    connect(m_httpServer, &QTcpServer::newConnection, this, &StreamServer::acceptHttp);
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &StreamServer::acceptViewer);

    m_token = newToken();
    m_urls = viewerUrls(m_httpServer->serverPort(), m_token);
    if (qEnvironmentVariableIsSet("TAVREL_TEST") && !m_urls.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QStringLiteral("viewer-test-url.txt")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(m_urls.last().toUtf8());
    }
    setStatus(QStringLiteral("Serving on %1").arg(m_urls.value(0)));
    return true;
}

void StreamServer::stop()
{
    closeAllViewers(true, QString());
    releaseLiveRun();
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
    m_urls.clear();
    m_pingWindows.clear();
    // No stale figures outlive the viewers that reported them.
    const bool hadLatency = !m_latencyTable.isEmpty();
    m_latencyTable.clear();
    if (hadLatency)
        emit latencyChanged();
    m_keyframeTimer->stop();
    setStatus(QStringLiteral("Server off"));
}

void StreamServer::rotateToken()
{
    if (!m_wsServer)
        return;
    m_token = newToken();
    closeAllViewers(false, QStringLiteral("link rotated"));
    m_urls = viewerUrls(m_httpServer->serverPort(), m_token);
    setStatus(QStringLiteral("New viewer link: %1").arg(m_urls.value(0)));
}

void StreamServer::broadcastText(const QString &json)
{
    m_lastBroadcast = json;
    // A copy: a send can fail and disconnect a viewer, which edits the table.
    const auto sockets = m_viewerTable.keys();
    for (QWebSocket *socket : sockets)
        socket->sendTextMessage(json);
}

quint16 StreamServer::listeningHttpPort() const
{
    return m_httpServer ? m_httpServer->serverPort() : 0;
}

quint16 StreamServer::listeningWsPort() const
{
    return m_wsServer ? m_wsServer->serverPort() : 0;
}

void StreamServer::closeAllViewers(bool abort, const QString &reason)
{
    // Closing can emit disconnected synchronously, which edits the tables:
    // walk a copy and empty the tables first.
    const auto sockets = m_viewerTable.keys();
    m_viewerTable.clear();
    for (QWebSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        m_pingWindows.remove(socket);
        if (abort) {
            socket->abort();
            socket->deleteLater();
        } else {
            closeAndDispose(socket, reason);
        }
    }
    bool hadLatency = false;
    for (QWebSocket *socket : sockets)
        hadLatency |= m_latencyTable.remove(socket) > 0;
    if (hadLatency)
        emit latencyChanged();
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
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && isPrivatePeer(ip))
                urls << QStringLiteral("http://%1:%2/?t=%3")
                            .arg(ip.toString())
                            .arg(port)
                            .arg(QString::fromLatin1(token));
        }
    }
    urls << QStringLiteral("http://localhost:%1/?t=%2").arg(port).arg(QString::fromLatin1(token));
    return urls;
}

bool StreamServer::isPrivatePeer(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        return (v4 >> 24) == 10                      // 10.0.0.0/8
               || (v4 & 0xFFF00000u) == 0xAC100000u  // 172.16.0.0/12
               || (v4 & 0xFFFF0000u) == 0xC0A80000u  // 192.168.0.0/16
               || (v4 & 0xFFFF0000u) == 0xA9FE0000u; // 169.254.0.0/16
    }
    return address.isLinkLocal() || address.isUniqueLocalUnicast();
}

QByteArray StreamServer::playerPage(int wsPort, const QByteArray &token)
{
    QString page = pageTemplate();
    page.replace(QStringLiteral("__WS_PORT__"), QString::number(wsPort));
    page.replace(QStringLiteral("__WS_TOKEN__"), QString::fromLatin1(token));
    return page.toUtf8();
}

void StreamServer::acceptHttp()
{
    while (QTcpSocket *socket = m_httpServer->nextPendingConnection()) {
        if ((m_lanOnly && !isPrivatePeer(socket->peerAddress())) || m_httpConnections >= kMaxHttpConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_httpConnections;
        // A client that never finishes its request is not allowed to hold a slot.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        idle->start(kHttpIdleTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleHttpRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --m_httpConnections; });
    }
}

void StreamServer::handleHttpRequest(QTcpSocket *socket)
{
    QByteArray buffer = socket->property(kHttpBufferProperty).toByteArray() + socket->readAll();
    if (!buffer.contains("\r\n\r\n")) {
        if (buffer.size() <= kMaxHttpHeadBytes)
            socket->setProperty(kHttpBufferProperty, buffer);
        else
            socket->abort();
        return;
    }
    socket->setProperty(kHttpBufferProperty, QVariant());
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr); // one request per connection

    const QList<QByteArray> pieces = buffer.split(' ');
    const QByteArray target = pieces.value(1);
    const qsizetype question = target.indexOf('?');
    const QByteArray path = question < 0 ? target : target.left(question);
    const QByteArray query = question < 0 ? QByteArray() : target.mid(question + 1);
    const QByteArray presented =
        QUrlQuery(QString::fromLatin1(query)).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toLatin1();

    QByteArray answer;
    if (!buffer.startsWith("GET ") || (path != "/" && path != "/index.html"))
        answer = httpAnswer(404, "not found");
    else if (question >= 0 && constantTimeEquals(presented, m_token))
        answer = httpAnswer(200, playerPage(m_wsServer ? m_wsServer->serverPort() : m_wsPort, m_token));
    else
        answer = httpAnswer(403, kExpiredText.toUtf8());
    socket->write(answer);
    socket->disconnectFromHost();
}

void StreamServer::acceptViewer()
{
    while (QWebSocket *socket = m_wsServer->nextPendingConnection()) {
        if (m_lanOnly && !isPrivatePeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QByteArray presented =
            QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toLatin1();
        if (!constantTimeEquals(presented, m_token)) {
            closeAndDispose(socket, QStringLiteral("bad token"));
            continue;
        }
        m_viewerTable.insert(socket, true);
        if (m_aac.isOpen())
            socket->sendTextMessage(QString::fromUtf8(m_aac.configurationMessage()));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
            const QByteArray reply = handleViewerText(socket, text, QDateTime::currentMSecsSinceEpoch());
            if (!reply.isEmpty())
                socket->sendTextMessage(QString::fromUtf8(reply));
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onViewerDisconnected(socket); });
        if (m_encoder) {
            if (!m_holdsLiveRun) {
                // Starts the run, or (when a publisher already runs it) asks
                // for a key frame for this first viewer.
                m_holdsLiveRun = m_encoder->acquireLiveRun(this);
            } else {
                requestKeyframe();
            }
        }
        if (!m_lastBroadcast.isEmpty())
            socket->sendTextMessage(m_lastBroadcast);
        setStatus(QStringLiteral("%1 viewer(s)").arg(m_viewerTable.size()));
    }
}

QByteArray StreamServer::handleViewerText(QWebSocket *socket, const QString &text, qint64 nowMs)
{
    if (text == QStringLiteral("key")) {
        if (m_viewerTable.contains(socket)) {
            m_viewerTable[socket] = true;
            requestKeyframe();
        }
        return {};
    }
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.contains(QStringLiteral("ping"))) {
        auto &window = m_pingWindows[socket];
        if (nowMs - window.first >= 1000)
            window = {nowMs, 0};
        if (++window.second > kMaxPingsPerSecond)
            return {};
        QJsonObject pong{{QStringLiteral("pong"), message.value(QStringLiteral("ping"))},
                         {QStringLiteral("server"), double(nowMs)}};
        return QJsonDocument(pong).toJson(QJsonDocument::Compact);
    }
    if (message.contains(QStringLiteral("latency"))) {
        const int latency = message.value(QStringLiteral("latency")).toInt(-1);
        if (latency >= 0 && latency <= 59999) {
            m_latencyTable.insert(socket, latency);
            emit latencyChanged();
        }
    }
    return {};
}

void StreamServer::onViewerDisconnected(QWebSocket *socket)
{
    if (!m_viewerTable.remove(socket))
        return;
    m_pingWindows.remove(socket);
    if (m_latencyTable.remove(socket))
        emit latencyChanged();
    socket->deleteLater();
    if (m_viewerTable.isEmpty())
        releaseLiveRun();
    setStatus(QStringLiteral("%1 viewer(s)").arg(m_viewerTable.size()));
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
    if (m_viewerTable.isEmpty())
        return;
    // Built once; every viewer shares the same bytes.
    const QByteArray message =
        messageHeader(keyframe ? VideoKey : VideoDelta, QDateTime::currentMSecsSinceEpoch()) + annexB;
    bool overflow = false;
    const auto sockets = m_viewerTable.keys();
    for (QWebSocket *socket : sockets) {
        auto it = m_viewerTable.find(socket);
        if (it == m_viewerTable.end())
            continue;
        if (it.value()) {
            if (!keyframe)
                continue;
            it.value() = false;
        }
        if (socket->bytesToWrite() <= kMaxBacklogBytes) {
            socket->sendBinaryMessage(message);
        } else {
            it.value() = true;
            ++m_backlogDrops;
            overflow = true;
        }
    }
    if (overflow)
        requestKeyframe();
}

void StreamServer::audioTick()
{
    m_mixer.mixDueInto(m_mixBuffer);
    if (m_mixBuffer.empty() || m_viewerTable.isEmpty() || !m_aac.isOpen())
        return;
    const QList<AacPacket> packets = m_aac.encode(m_mixBuffer.data(), int(m_mixBuffer.size() / 2));
    const auto sockets = m_viewerTable.keys();
    for (const AacPacket &packet : packets) {
        const QByteArray message = ViewerAacEncoder::audioMessage(packet);
        for (QWebSocket *socket : sockets) {
            if (m_viewerTable.contains(socket) && socket->bytesToWrite() <= kMaxBacklogBytes)
                socket->sendBinaryMessage(message);
        }
    }
}

void StreamServer::setStatus(const QString &status)
{
    m_status = status;
    emit stateChanged();
}
