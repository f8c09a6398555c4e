#include "capture/phonecamera.h"

#include "capture/desktopduplicator.h"
#include "capture/phonetlsserver.h"
#include "core/constanttime.h"
#include "core/httprequestparser.h"
#include "core/logcategories.h"
#include "core/peeraddress.h"
#include "core/privatefilewrite.h"
#include "core/secrets.h"
#include "core/terminalnote.h"
#include "host/listenfailure.h"
#include "host/tcpsockets.h"

#include <QDir>
#include <QImage>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVideoSink>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace {
const QString kOffText = QStringLiteral("Phone camera off");
const QString kWaitingText = QStringLiteral("Waiting for phone\u2026 scan the QR code");
} // namespace

PhoneCamera::PhoneCamera(QObject *parent) : QObject(parent), m_status(kOffText)
{
    m_ageClock.start();
    // Runs for the object's whole life, also while stopped.
    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(kStatsIntervalMs);
    connect(m_statsTimer, &QTimer::timeout, this, &PhoneCamera::statsTick);
    m_statsTimer->start();
}

PhoneCamera::~PhoneCamera()
{
    stop();
}

DesktopDuplicator *PhoneCamera::composite() const
{
    return m_composite.data();
}

void PhoneCamera::setComposite(DesktopDuplicator *composite)
{
    if (composite == m_composite)
        return;
    clearCameraLayer();
    m_composite = composite;
    emit settingsChanged();
}

QVideoSink *PhoneCamera::videoSink() const
{
    return m_videoSink.data();
}

void PhoneCamera::setVideoSink(QVideoSink *sink)
{
    if (sink == m_videoSink)
        return;
    m_videoSink = sink;
    emit settingsChanged();
}

void PhoneCamera::setOverlayInStream(bool on)
{
    if (on == m_overlayInStream)
        return;
    m_overlayInStream = on;
    if (!on)
        clearCameraLayer();
    emit settingsChanged();
}

void PhoneCamera::setHttpsPort(int port)
{
    if (port == m_httpsPort)
        return;
    m_httpsPort = port;
    emit settingsChanged();
}

void PhoneCamera::setRemoteState(const QVariantMap &state)
{
    if (state == m_remoteState)
        return;
    m_remoteState = state;
    emit remoteStateChanged();
}

quint16 PhoneCamera::listeningHttpsPort() const
{
    return m_tlsServer ? m_tlsServer->serverPort() : 0;
}

quint16 PhoneCamera::listeningLoopbackPort() const
{
    return m_loopbackServer && m_loopbackServer->isListening() ? m_loopbackServer->serverPort() : 0;
}

int PhoneCamera::pendingHandshakes() const
{
    return m_tlsServer ? m_tlsServer->pendingHandshakes() : 0;
}

qint64 PhoneCamera::unsentAnswerBytes() const
{
    qint64 bytes = 0;
    for (auto it = m_connectionBuffers.cbegin(); it != m_connectionBuffers.cend(); ++it)
        bytes += unsentBytes(it.key());
    return bytes;
}

qint64 PhoneCamera::unsentBytes(const QTcpSocket *socket)
{
    // A TLS socket encrypts what it is given at once; the bytes then wait as
    // encrypted ones.
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

bool PhoneCamera::start()
{
    if (m_tlsServer)
        return true;
    if (!QSslSocket::supportsSsl()) {
        setStatus(State::NoTls, QStringLiteral("TLS unavailable in this Qt build"));
        return false;
    }
    QSslConfiguration configuration;
    QString error;
    if (!loadTlsIdentity(&configuration, &error)) {
        qCWarning(lcPhone, "phone camera: %s", qPrintable(redactSecrets(error)));
        setStatus(State::IdentityFailed, error);
        return false;
    }

    m_tlsServer = new PhoneTlsServer(this);
    m_tlsServer->setSslConfiguration(configuration);
    m_loopbackServer = new QTcpServer(this);
    m_tlsServer->setListenBacklogSize(kListenBacklog);
    m_loopbackServer->setListenBacklogSize(kListenBacklog);
    if (!m_tlsServer->listen(QHostAddress::Any, quint16(m_httpsPort))) {
        // Shown in the pairing popup's QR square and the status line: the
        // port and what to do, not only the system's words (those are logged).
        const QString text = QStringLiteral("Could not start the phone camera: ") +
                             listenFailureText(m_httpsPort, m_tlsServer->serverError(), m_tlsServer->errorString());
        qCWarning(lcPhone, "phone camera: cannot listen on :%d: %s", m_httpsPort,
                  qPrintable(m_tlsServer->errorString()));
        delete m_tlsServer;
        m_tlsServer = nullptr;
        delete m_loopbackServer;
        m_loopbackServer = nullptr;
        setStatus(State::ListenFailed, text);
        return false;
    }
    // A phone sends its ClientHello as soon as it is connected: connections
    // are handed over once their first bytes are in, so a silent one waits
    // in the system, and a newcomer's hello can be judged as it is accepted.
    deferAcceptUntilData(m_tlsServer->socketDescriptor(), PhoneTlsServer::kClientHelloTimeoutMs / 1000);
    if (!m_loopbackServer->listen(QHostAddress::LocalHost, quint16(m_httpsPort + 1)))
        qCInfo(lcPhone, "phone camera: no loopback test listener on 127.0.0.1:%d: %s", m_httpsPort + 1,
               qPrintable(m_loopbackServer->errorString()));

    // A peer outside the local network is cut before any TLS work for it.
    m_tlsServer->setPeerFilter(&peeraddress::isLocalPeer);
    QSslServer *tls = m_tlsServer;
    connect(m_tlsServer, &QTcpServer::pendingConnectionAvailable, this, [this, tls] { acceptPending(tls); });
    connect(m_tlsServer, &QSslServer::errorOccurred, this,
            [](QSslSocket *socket, QAbstractSocket::SocketError) { socket->deleteLater(); });
    QTcpServer *loopback = m_loopbackServer;
    connect(m_loopbackServer, &QTcpServer::newConnection, this, [this, loopback] { acceptPending(loopback); });

    rotateToken();
    m_decodeWorker = std::make_unique<PhoneCameraDecodeWorker>();
    ++m_run;
    m_decodeFailureLogged = false;
    if (qEnvironmentVariableIsSet("TAVREL_TEST"))
        writeTestUrlFile();
    qCInfo(lcPhone, "phone camera: listening on :%d (HTTPS), pairing address %s; the link with its token is %s",
           int(m_tlsServer->serverPort()), qPrintable(lanAddress()),
           standardOutputIsTerminal() ? "on the terminal's standard output"
                                      : "in the window (standard output is no terminal)");
    setStatus(State::Waiting, kWaitingText);
    return true;
}

void PhoneCamera::stop()
{
    // Aborting can emit disconnected, which edits the table: empty it first.
    const QHash<QTcpSocket *, Connection> connections = std::exchange(m_connectionBuffers, {});
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        it->idleTimer->stop();
        disconnect(it.key(), nullptr, this, nullptr);
        it.key()->abort();
    }
    // The servers own their sockets, and stop() may run inside one of those
    // sockets' signals (a remote action's handler): close the listeners now
    // and free them, with their sockets, once that signal has returned.
    for (QTcpServer *server : {static_cast<QTcpServer *>(m_tlsServer), m_loopbackServer}) {
        if (!server)
            continue;
        server->close();
        disconnect(server, nullptr, this, nullptr);
        for (QAbstractSocket *socket : server->findChildren<QAbstractSocket *>())
            socket->abort();
        server->deleteLater();
    }
    m_tlsServer = nullptr;
    m_loopbackServer = nullptr;
    m_decodeWorker.reset(); // waits for the chunk being decoded; no answer of this run is written
    m_waitingForRoom.clear();
    ++m_run;
    clearCameraLayer();
    m_token.clear();
    m_pairUrl.clear();
    m_qrDataUrl.clear();
    m_linkReachable = false;
    m_connected = false;
    m_lastChunkMs = 0;
    if (m_state != State::Off)
        qCInfo(lcPhone, "phone camera: stopped");
    setStatus(State::Off, kOffText);
}

void PhoneCamera::writeTestUrlFile() const
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    // Private and whole, and never through a link: it carries the link's token.
    const QString path = QDir(folder).filePath(testUrlFileName());
    QString why;
    if (!writePrivateFileAtomically(path,
                                    QStringLiteral("http://127.0.0.1:%1/cam?t=%2&src=canvas")
                                        .arg(m_httpsPort + 1)
                                        .arg(QString::fromLatin1(m_token))
                                        .toUtf8(),
                                    &why))
        qCWarning(lcPhone, "phone camera: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(why));
}

void PhoneCamera::acceptPending(QTcpServer *server)
{
    const auto anyConnection = [](const Connection &) { return true; };
    while (server->hasPendingConnections()) {
        if (m_connectionBuffers.size() >= kMaxConnections && !victimFor(anyConnection)) {
            // Left queued (the listener stops accepting once its queue is
            // full, and the kernel holds the rest): try again once the
            // newest connections have had time to show what they are.
            if (!m_acceptRetryScheduled) {
                m_acceptRetryScheduled = true;
                QTimer::singleShot(kEvictionGraceMs / 5, this, [this] {
                    m_acceptRetryScheduled = false;
                    // Both listeners: either may have been left waiting.
                    for (QTcpServer *listener : {static_cast<QTcpServer *>(m_tlsServer), m_loopbackServer}) {
                        if (listener)
                            acceptPending(listener);
                    }
                });
            }
            return;
        }
        QTcpSocket *socket = server->nextPendingConnection();
        if (!peeraddress::isLocalPeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const bool https = qobject_cast<QSslSocket *>(socket) != nullptr;
        const QHostAddress address = peeraddress::machineKey(socket->peerAddress());
        if (https && httpsConnectionsFrom(address) >= kMaxConnectionsPerAddress) {
            // The address makes room itself, or the newcomer goes: it must
            // not take the slots another machine (the phone) needs.
            QTcpSocket *victim = victimFor([&address](const Connection &c) { return c.https && c.address == address; });
            if (!victim) {
                qCDebug(lcPhone, "phone camera: connection from %s refused: %d from that address already",
                        qPrintable(address.toString()), kMaxConnectionsPerAddress);
                socket->abort();
                socket->deleteLater();
                continue;
            }
            dropForRoom(victim);
        } else if (m_connectionBuffers.size() >= kMaxConnections) {
            dropForRoom(victimFor(anyConnection)); // found above; nothing changed since
        }
        admit(socket, address, https);
    }
}

void PhoneCamera::admit(QTcpSocket *socket, const QHostAddress &address, bool https)
{
    Connection connection;
    connection.address = address;
    connection.https = https;
    connection.lastActivity = ++m_activityClock;
    connection.acceptedTurn = m_turns.stamp();
    connection.acceptedAtMs = m_ageClock.elapsed();
    // Not reset by partial bytes: a request dribbled in slowly holds its
    // slot no longer than one that never comes. The first head has the
    // shorter time.
    connection.idleTimer = new QTimer(socket);
    connection.idleTimer->setSingleShot(true);
    connection.idleTimer->setInterval(m_idleTimeoutMs);
    connect(connection.idleTimer, &QTimer::timeout, this, [this, socket] {
        dropConnection(socket);
        socket->abort();
    });
    connection.idleTimer->start(std::min(kHeadTimeoutMs, m_idleTimeoutMs));
    m_connectionBuffers.insert(socket, std::move(connection));
    // Requests are taken in only as fast as their answers leave (see
    // onReadyRead); meanwhile Qt holds no more than this of them.
    socket->setReadBufferSize(kReadBufferBytes);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onAnswerBytesSent(socket); });
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this, socket] { onAnswerBytesSent(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_connectionBuffers.remove(socket);
        socket->deleteLater();
    });
    // Bytes that came with the handshake are already waiting.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
            this,
            [this, socket = QPointer<QTcpSocket>(socket)] {
                if (socket)
                    onReadyRead(socket);
            },
            Qt::QueuedConnection);
}

int PhoneCamera::httpsConnectionsFrom(const QHostAddress &address) const
{
    const QHostAddress key = peeraddress::machineKey(address);
    return int(std::count_if(m_connectionBuffers.cbegin(), m_connectionBuffers.cend(),
                             [&key](const Connection &c) { return c.https && c.address == key; }));
}

QTcpSocket *PhoneCamera::victimFor(const std::function<bool(const Connection &)> &eligible) const
{
    // The connection that went longest without a whole request gives way,
    // one that never sent one with the token first, and of those one that
    // never sent a request at all: the phone's requests come at once and
    // carry the token, a host that only holds slots open or sends what is
    // refused does not. A connection accepted so recently that its request
    // may not have come or been read yet is not judged.
    const qint64 nowMs = m_ageClock.elapsed();
    QTcpSocket *victim = nullptr;
    std::tuple<bool, bool, quint64> victimRank;
    bool unread = false;
    for (auto it = m_connectionBuffers.cbegin(); it != m_connectionBuffers.cend(); ++it) {
        if (!eligible(*it))
            continue;
        if (nowMs - it->acceptedAtMs < kEvictionGraceMs || !m_turns.hadReadChance(it->acceptedTurn)) {
            unread = true;
            continue;
        }
        const std::tuple<bool, bool, quint64> rank(it->holdsToken, it->completedRequest, it->lastActivity);
        if (!victim || rank < victimRank) {
            victim = it.key();
            victimRank = rank;
        }
    }
    // Only token holders, and connections not read yet: the newcomer waits
    // for the latter to show what they are.
    if (!victim || (std::get<0>(victimRank) && unread))
        return nullptr;
    return victim;
}

void PhoneCamera::dropForRoom(QTcpSocket *victim)
{
    qCDebug(lcPhone, "phone camera: connection from %s dropped to make room",
            qPrintable(victim->peerAddress().toString()));
    dropConnection(victim);
    victim->abort();
}

void PhoneCamera::dropConnection(QTcpSocket *socket)
{
    if (m_connectionBuffers.remove(socket))
        socket->deleteLater();
}

void PhoneCamera::onReadyRead(QTcpSocket *socket)
{
    const auto found = m_connectionBuffers.find(socket);
    if (found == m_connectionBuffers.end() || found->heldBack || found->awaitingDecode)
        return;
    const QPointer<QTcpSocket> alive(socket);
    const auto wantBody = [this](const PhoneRequest &head) { return bodyWanted(head); };
    for (;;) {
        // Handling a request may emit signals whose receivers change the
        // table (or stop the server): look the connection up every time.
        const auto connection = m_connectionBuffers.find(socket);
        if (!alive || connection == m_connectionBuffers.end() || connection->awaitingDecode)
            return;
        // A peer that pipelines requests without reading the answers would
        // have them pile up here: stop answering (and reading) until they
        // have left. The rest waits in the reader, in Qt's bounded read
        // buffer and in the peer's own send queue.
        if (unsentBytes(socket) > kMaxUnsentAnswerBytes) {
            connection->heldBack = true;
            return;
        }
        PhoneRequest request;
        switch (connection->reader.next(&request, wantBody)) {
        case PhoneRequestReader::NeedMore:
            // Bytes are taken from the socket only when the reader has no
            // whole request left, so what waits unread stays in Qt's
            // bounded buffer rather than piling up here.
            if (socket->bytesAvailable() > 0) {
                connection->reader.append(socket->readAll());
                continue;
            }
            if (!connection->completedRequest && connection->reader.waitingForBody())
                connection->idleTimer->start(m_idleTimeoutMs); // the head came in time
            return;
        case PhoneRequestReader::Malformed:
            m_connectionBuffers.erase(connection);
            socket->write(httpResponse(400, "text/plain", "bad request", HttpConnection::Close));
            socket->disconnectFromHost();
            return;
        case PhoneRequestReader::Complete:
            connection->lastActivity = ++m_activityClock;
            connection->completedRequest = true;
            connection->holdsToken = connection->holdsToken || constantTimeEquals(request.query.value("t"), m_token);
            connection->idleTimer->start(m_idleTimeoutMs);
            handleRequest(socket, request);
            break;
        }
    }
}

bool PhoneCamera::bodyWanted(const PhoneRequest &head) const
{
    return head.method == "POST" && head.path == "/cam/chunk" && constantTimeEquals(head.query.value("t"), m_token);
}

void PhoneCamera::onAnswerBytesSent(QTcpSocket *socket)
{
    const auto connection = m_connectionBuffers.find(socket);
    if (connection == m_connectionBuffers.end() || !connection->heldBack || unsentBytes(socket) > kMaxUnsentAnswerBytes)
        return;
    connection->heldBack = false;
    onReadyRead(socket);
}

void PhoneCamera::clearCameraLayer()
{
    if (m_composite)
        m_composite->setCameraLayer(QImage());
}

qint64 PhoneCamera::nowMs() const
{
    if (m_clock)
        return m_clock();
    // Since boot: never 0 in a running system, so 0 can mean "none".
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PhoneCamera::stopStatsTimerForTesting()
{
    m_statsTimer->stop();
}

void PhoneCamera::setStatus(State state, const QString &status)
{
    m_state = state;
    m_status = redactSecrets(status);
    emit stateChanged();
}
