// The obs-websocket server: listening, the peer filter, the login and the
// client table. The requests are answered in obswebsocketrequests.cpp.
// Protocol: https://github.com/obsproject/obs-websocket/blob/master/docs/generated/protocol.md
#include "platforms/obswebsocket.h"

#include "core/constanttime.h"
#include "core/logcategories.h"
#include "core/ownedsingleshot.h"
#include "core/secrets.h"
#include "core/terminalnote.h"
#include "delivery/streamserver.h"
#include "delivery/websocketlistener.h"
#include "platforms/obspasswordstore.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMimeData>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace {

enum Op : int {
    Hello = 0,
    Identify = 1,
    Identified = 2,
    Reidentify = 3,
    Event = 5,
    Request = 6,
    RequestResponse = 7,
    RequestBatch = 8,
    RequestBatchResponse = 9,
};

const QString kObsWebSocketVersion = QStringLiteral("5.5.0");
constexpr int kRpcVersion = 1;
// How long a closed client may take to answer our close frame.
constexpr int kCloseGraceMs = 3000;
constexpr int kMaxLoggedOriginChars = 200;

QString dataFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

QString randomBase64()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray sha256Base64(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64();
}

QJsonObject identifiedData()
{
    return {{QStringLiteral("negotiatedRpcVersion"), kRpcVersion}};
}

QString peerName(const QWebSocket *socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
}

// An origin as browsers send it: "scheme://host[:port]", in lower case,
// without a path (a setting may carry a trailing "/").
QString normalOrigin(const QString &origin)
{
    QString normal = origin.trimmed().toLower();
    while (normal.endsWith(QLatin1Char('/')))
        normal.chop(1);
    return normal;
}

// One key per peer machine: the dual-stack listener shows IPv4 peers as
// ::ffff:a.b.c.d, and a scope id does not make another peer. Every loopback
// address (127/8, ::1) is this machine: a program on it may bind any of
// 16 million, and must not count as as many machines.
QHostAddress addressKey(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if ((isV4 && (v4 >> 24) == 127) || address.isLoopback())
        return QHostAddress(QHostAddress::LocalHost);
    return isV4 ? QHostAddress(v4) : QHostAddress(address.toIPv6Address());
}

} // namespace

ObsWebSocket::ObsWebSocket(QObject *parent) : QObject(parent), m_status(QStringLiteral("obs-websocket off"))
{
    m_clock.start();
    m_passwordRetry = new QTimer(this);
    m_passwordRetry->setInterval(kPasswordRetryMs);
    connect(m_passwordRetry, &QTimer::timeout, this, &ObsWebSocket::retryPassword);
    // Hellos that wait for their address's pace or for a place, and the
    // limit on that wait.
    m_greetTimer = new QTimer(this);
    m_greetTimer->setInterval(1000 / kGreetingsPerSecond);
    connect(m_greetTimer, &QTimer::timeout, this, &ObsWebSocket::greetWaiting);
    m_refusalLogTimer = new QTimer(this);
    m_refusalLogTimer->setInterval(kRefusalLogMs);
    connect(m_refusalLogTimer, &QTimer::timeout, this, &ObsWebSocket::logRefusals);
    loadPassword();
}

void ObsWebSocket::loadPassword()
{
    const ObsPasswordStore::Loaded loaded = ObsPasswordStore::load(dataFolder());
    const QString folder = QDir::toNativeSeparators(dataFolder());
    if (!loaded.clearTextRefused.isEmpty())
        qCWarning(lcRemote, "obs-websocket: %s in %s was not taken over as the password: %s; it is left as it is",
                  qPrintable(ObsPasswordStore::clearTextFileName()), qPrintable(folder),
                  qPrintable(loaded.clearTextRefused));
    if (!loaded.sealedUnopened.isEmpty()) {
        // A new password here would overwrite the stored one, and every remote
        // tool set up with it would lose access for good: wait for its key.
        m_password.clear();
        if (m_passwordUnopened != loaded.sealedUnopened)
            qCWarning(lcRemote, "obs-websocket: the stored password (%s in %s) cannot be opened: %s; it is kept",
                      qPrintable(ObsPasswordStore::protectedFileName()), qPrintable(folder),
                      qPrintable(loaded.sealedUnopened));
        m_passwordUnopened = loaded.sealedUnopened;
        return;
    }
    m_passwordUnopened.clear();
    m_password = loaded.password;
    if (m_password.size() < ObsPasswordStore::kMinLength)
        regeneratePassword();
    else
        registerSecret(m_password);
}

bool ObsWebSocket::waitingForPassword() const
{
    return !m_passwordUnopened.isEmpty();
}

void ObsWebSocket::setPasswordRetryMsForTesting(int ms)
{
    m_passwordRetry->setInterval(ms);
}

void ObsWebSocket::retryPassword()
{
    loadPassword();
    if (waitingForPassword()) {
        const QString waiting = redactSecrets(QStringLiteral("obs-websocket waits for its stored password, which "
                                                             "cannot be opened: %1; it is tried again until it "
                                                             "opens, or a new password replaces it")
                                                  .arg(m_passwordUnopened));
        // Logged once, not at every try.
        if (waiting != m_status) {
            setStatus(waiting);
            emit stateChanged();
        }
        return;
    }
    m_passwordRetry->stop();
    listen();
}

ObsWebSocket::~ObsWebSocket()
{
    stop();
}

// ---- Links and settings -------------------------------------------------------

template <typename T> void ObsWebSocket::relink(QPointer<T> &link, T *object)
{
    if (link == object)
        return;
    link = object;
    emit wiringChanged();
}

void ObsWebSocket::setGovernor(ActionGate *governor)
{
    relink(m_governor, governor);
}

void ObsWebSocket::setCapture(DesktopDuplicator *capture)
{
    relink(m_capture, capture);
}

void ObsWebSocket::setRecorder(StreamEncoder *recorder)
{
    if (m_recorder == recorder)
        return;
    if (m_recorder)
        disconnect(m_recorder, nullptr, this, nullptr);
    m_followingRecording = false;
    relink(m_recorder, recorder);
    if (recorder)
        connect(recorder, &StreamEncoder::stateChanged, this, &ObsWebSocket::followRecorderState);
}

void ObsWebSocket::setServer(StreamServer *server)
{
    relink(m_server, server);
}

void ObsWebSocket::setPhone(PhoneCamera *phone)
{
    relink(m_phone, phone);
}

void ObsWebSocket::setAllowedOrigins(const QStringList &origins)
{
    QStringList kept;
    for (const QString &origin : origins) {
        const QString normal = normalOrigin(origin);
        if (!normal.isEmpty() && !kept.contains(normal) && kept.size() < kMaxAllowedOrigins)
            kept << normal;
    }
    if (kept == m_allowedOrigins)
        return;
    m_allowedOrigins = kept;
    qCInfo(lcRemote, "obs-websocket: web pages allowed to connect: %s",
           kept.isEmpty() ? "none" : qPrintable(kept.join(QStringLiteral(", "))));
    emit allowedOriginsChanged();
}

bool ObsWebSocket::isAllowedOrigin(const QString &origin) const
{
    // Browsers always send one; other clients have no page to name.
    return origin.isEmpty() || m_allowedOrigins.contains(normalOrigin(origin));
}

void ObsWebSocket::setTimedRecording(bool timed)
{
    if (timed == m_timedRecording)
        return;
    m_timedRecording = timed;
    emit timedRecordingChanged();
}

void ObsWebSocket::setPort(int port)
{
    // 0 asks the system for a free port (tests).
    port = std::clamp(port, 0, 65535);
    if (port == m_port)
        return;
    m_port = port;
    emit stateChanged();
}

quint16 ObsWebSocket::listeningPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void ObsWebSocket::setStatus(const QString &status)
{
    m_status = redactSecrets(status);
    qCInfo(lcRemote, "%s", qPrintable(m_status));
}

// ---- Server ---------------------------------------------------------------------

bool ObsWebSocket::start()
{
    if (m_listener)
        return true;
    if (waitingForPassword()) {
        // Listening without the stored password would need a new one.
        retryPassword();
        if (waitingForPassword()) {
            m_passwordRetry->start();
            return false;
        }
        return m_listener != nullptr;
    }
    return listen();
}

bool ObsWebSocket::listen()
{
    m_listener = new WebSocketListener(QStringLiteral("TavrelStream obs-websocket"),
                                       {kUpgradeHeadTimeoutMs,
                                        kMaxPendingUpgrades,
                                        kMaxPendingUpgradesPerAddress,
                                        kMaxUpgradeHeadBytes,
                                        {kMaxQueuedBytes, kMaxQueuedBytesPerAddress, kMaxQueuedBytesTotal,
                                         kMaxReadBytesPerSecond, kStalledClientMs, qint64(kMaxIncomingBytes)}},
                                       this);
    connect(m_listener->queueShare(), &WebSocketQueueShare::stalled, this,
            [this](QWebSocket *socket) { cutClient(socket, "does not read what it is sent"); });
    // A connection that could only be refused once upgraded is cut before
    // anything of it is read: a program that opens them without end costs
    // the window's thread an accept each, no more.
    m_listener->setPeerFilter([this](const QHostAddress &address) {
        if (!isAllowedPeer(address))
            return false;
        if (mayWait(addressKey(address)))
            return true;
        noteRefused(addressKey(address));
        return false;
    });
    m_listener->setOriginFilter([this](const QString &origin) {
        if (isAllowedOrigin(origin))
            return true;
        // The origin is outside text: cut, and passed through redaction by the log.
        qCInfo(lcRemote, "obs-websocket: refused a web page from %s: not an allowed origin",
               qPrintable(origin.left(kMaxLoggedOriginChars)));
        return false;
    });
    // obs-websocket clients insist on the subprotocol they offer (obs-websocket-js
    // and browsers fail without it); one that offers none is served JSON too.
    m_listener->setSupportedSubprotocols({QStringLiteral("obswebsocket.json")});
    if (!m_listener->listen(QHostAddress::Any, quint16(m_port))) {
        const QString error = m_listener->errorString();
        delete m_listener;
        m_listener = nullptr;
        setStatus(QStringLiteral("Cannot listen on :%1 (is OBS running?) %2").arg(m_port).arg(error));
        emit stateChanged();
        return false;
    }
    connect(m_listener, &WebSocketListener::newConnection, this, &ObsWebSocket::accept);
    setStatus(QStringLiteral("obs-websocket on :%1").arg(m_listener->serverPort()));
    announcePassword();
    emit stateChanged();
    return true;
}

void ObsWebSocket::stop()
{
    m_passwordRetry->stop();
    // Aborting emits disconnected at once: cut our handlers first.
    auto sockets = m_clients.keys();
    sockets += m_failedWaiting.keys();
    m_clients.clear();
    m_failedWaiting.clear();
    // What was refused since the last count is said before it is forgotten.
    logRefusals();
    m_refusalLogTimer->stop();
    m_addresses.clear();
    m_waitingCount = 0;
    m_greetTimer->stop();
    for (QWebSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    const bool wasRunning = m_listener != nullptr;
    if (m_listener) {
        m_listener->close();
        delete m_listener; // and with it every socket it accepted, closing ones included
        m_listener = nullptr;
    }
    if (!wasRunning && sockets.isEmpty() && m_status == u"obs-websocket off")
        return;
    setStatus(QStringLiteral("obs-websocket off"));
    emit stateChanged();
}

bool ObsWebSocket::isAllowedPeer(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    // Peers of the dual-stack listener arrive as ::ffff:a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!isV4)
        return false;
    return (v4 >> 24) == 127                     // loopback, also as ::ffff:127.x.y.z
           || (v4 >> 24) == 10                   // 10.0.0.0/8
           || (v4 & 0xFFF00000u) == 0xAC100000u  // 172.16.0.0/12
           || (v4 & 0xFFFF0000u) == 0xC0A80000u; // 192.168.0.0/16
}

void ObsWebSocket::accept()
{
    while (QWebSocket *socket = m_listener->nextPendingConnection()) {
        // Before anything is read: until it has identified, a peer that
        // announces more than an Identify's worth is closed with 1009
        // instead of being buffered.
        socket->setMaxAllowedIncomingMessageSize(kMaxUnidentifiedMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxUnidentifiedMessageBytes);
        if (!isAllowedPeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QHostAddress address = addressKey(socket->peerAddress());
        // Others of its address filled the waiting places while its upgrade was read.
        if (!mayWait(address)) {
            noteRefused(address);
            closeClient(socket, kCloseTooManyWaiting, QStringLiteral("Too many connections waiting; try again."));
            continue;
        }
        ObsClient client;
        client.acceptedSerial = ++m_acceptedCount;
        client.acceptedAtMs = m_clock.elapsed();
        client.address = address;
        m_clients.insert(socket, client);
        m_addresses[address].waiting.push_back(socket);
        ++m_waitingCount;
        connect(socket, &QWebSocket::textFrameReceived, this,
                [this, socket](const QString &, bool last) { countFrame(socket, last); });
        connect(socket, &QWebSocket::binaryFrameReceived, this,
                [this, socket](const QByteArray &, bool last) { countFrame(socket, last); });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { handleMessage(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { removeClient(socket); });
        emit stateChanged();
    }
    greetWaiting();
}

bool ObsWebSocket::mayWait(const QHostAddress &address) const
{
    if (m_waitingCount >= kMaxWaiting)
        return false;
    const auto share = m_addresses.constFind(address);
    return share == m_addresses.cend() || int(share->waiting.size()) < kMaxWaitingPerAddress;
}

void ObsWebSocket::greetWaiting()
{
    if (!m_listener)
        return;
    const qint64 nowMs = m_clock.elapsed();
    // A Hello that has not come within the identify limit is not coming: the
    // connection is refused. The oldest of each address are first in line;
    // the pace of this timer is the limit's precision, and no connection
    // needs a timer of its own while it waits.
    QList<QWebSocket *> unserved;
    for (const AddressShare &share : std::as_const(m_addresses)) {
        for (QWebSocket *socket : share.waiting) {
            if (nowMs - m_clients.constFind(socket)->acceptedAtMs < m_identifyTimeoutMs)
                break;
            unserved.append(socket);
        }
    }
    for (QWebSocket *socket : std::as_const(unserved)) {
        // Gone meanwhile when a close's stateChanged stopped the server.
        const auto it = m_clients.constFind(socket);
        if (it == m_clients.cend())
            continue;
        noteRefused(it->address);
        closeClient(socket, kCloseTooManyWaiting, QStringLiteral("Too many connections waiting; try again."));
    }
    // Addresses in the order their first waiting connection came, so that
    // none takes the shared places before one that waits longer.
    QList<std::pair<qint64, QHostAddress>> order;
    for (auto it = m_addresses.cbegin(); it != m_addresses.cend(); ++it) {
        if (!it->waiting.isEmpty())
            order.append({m_clients.constFind(it->waiting.first())->acceptedSerial, it.key()});
    }
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[serial, address] : std::as_const(order)) {
        for (;;) {
            const auto share = m_addresses.find(address);
            if (share == m_addresses.end() || share->waiting.isEmpty())
                break;
            share->greetings = std::min<double>(kGreetingBurst, share->greetings + (nowMs - share->refilledAtMs) *
                                                                                       kGreetingsPerSecond / 1000.0);
            share->refilledAtMs = nowMs;
            if (share->greetings < 1 || !makeRoomForUnidentified(address, nowMs))
                break;
            // Making room may have closed connections: look the share up again.
            AddressShare &own = m_addresses[address];
            own.greetings -= 1;
            QWebSocket *socket = own.waiting.takeFirst();
            --m_waitingCount;
            greet(socket);
        }
    }
    forgetIdleAddresses(nowMs);
    if (m_waitingCount > 0 && !m_greetTimer->isActive())
        m_greetTimer->start();
    else if (m_waitingCount == 0)
        m_greetTimer->stop();
}

void ObsWebSocket::forgetIdleAddresses(qint64 nowMs)
{
    // Shares that wait for nothing, owe no log line and whose pace is whole
    // again are forgotten.
    m_addresses.removeIf([nowMs](const std::pair<const QHostAddress &, AddressShare &> &entry) {
        const AddressShare &share = entry.second;
        return share.waiting.isEmpty() && share.refused == 0 && share.pushedOut == 0 &&
               share.greetings + (nowMs - share.refilledAtMs) * kGreetingsPerSecond / 1000.0 >= kGreetingBurst;
    });
}

bool ObsWebSocket::takeClient(QWebSocket *socket)
{
    const auto it = m_clients.constFind(socket);
    if (it == m_clients.cend())
        return false;
    if (!it->greeted) {
        const auto share = m_addresses.find(it->address);
        if (share != m_addresses.end() && share->waiting.removeOne(socket))
            --m_waitingCount;
    }
    // A place it held among the unidentified is given by the next turn of
    // m_greetTimer, which runs while any connection waits.
    m_clients.erase(it);
    return true;
}

void ObsWebSocket::greet(QWebSocket *socket)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    it->greeted = true;
    it->greetedAtMs = m_clock.elapsed();
    it->challenge = randomBase64();
    it->salt = randomBase64();
    singleShotOwnedBy(socket, m_identifyTimeoutMs, [this, socket] {
        const auto it = m_clients.constFind(socket);
        if (it != m_clients.cend() && !it->identified)
            closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
    });
    qCInfo(lcRemote, "obs-websocket: %s connected", qPrintable(peerName(socket)));
    sendOp(socket, Hello,
           {{QStringLiteral("obsWebSocketVersion"), kObsWebSocketVersion},
            {QStringLiteral("rpcVersion"), kRpcVersion},
            {QStringLiteral("authentication"),
             QJsonObject{{QStringLiteral("challenge"), it->challenge}, {QStringLiteral("salt"), it->salt}}}});
}

bool ObsWebSocket::makeRoomForUnidentified(const QHostAddress &address, qint64 nowMs)
{
    struct Share
    {
        int greeted = 0;
        QWebSocket *oldest = nullptr; // of those that had their fair time
        qint64 oldestSerial = 0;
    };
    QHash<QHostAddress, Share> shares;
    int greeted = 0;
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        if (it->identified || !it->greeted)
            continue;
        ++greeted;
        Share &share = shares[it->address];
        ++share.greeted;
        if (nowMs - it->greetedAtMs >= kFairIdentifyMs && (!share.oldest || it->acceptedSerial < share.oldestSerial)) {
            share.oldest = it.key();
            share.oldestSerial = it->acceptedSerial;
        }
    }
    QWebSocket *pushedOut = nullptr;
    QHostAddress pushedOutOf;
    const Share own = shares.value(address);
    if (own.greeted >= kMaxUnidentifiedPerAddress) {
        pushedOut = own.oldest;
        pushedOutOf = address;
    } else if (greeted >= kMaxUnidentifiedClients) {
        // The address holding the most gives way; between equals, the one
        // whose oldest waits longest. Only connections that had their fair
        // time are put out: while none has, the newcomer waits.
        const Share *largest = nullptr;
        for (auto it = shares.cbegin(); it != shares.cend(); ++it) {
            if (!largest || it->greeted > largest->greeted ||
                (it->greeted == largest->greeted && it->oldestSerial < largest->oldestSerial)) {
                largest = &it.value();
                pushedOutOf = it.key();
            }
        }
        pushedOut = largest->oldest;
    } else {
        return true;
    }
    if (!pushedOut)
        return false;
    ++m_addresses[pushedOutOf].pushedOut;
    if (!m_refusalLogTimer->isActive())
        m_refusalLogTimer->start();
    closeClient(pushedOut, kCloseNotIdentified, QStringLiteral("Not identified."));
    return true;
}

void ObsWebSocket::noteRefused(const QHostAddress &address)
{
    AddressShare &share = m_addresses[address];
    // The first refusal is said at once, the ones after it in counts.
    if (!m_refusalLogTimer->isActive()) {
        qCWarning(lcRemote,
                  "obs-websocket: refused a connection from %s: %d connections from there wait for their Hello "
                  "(at most %d), %d in all (at most %d)",
                  qPrintable(address.toString()), int(share.waiting.size()), kMaxWaitingPerAddress, m_waitingCount,
                  kMaxWaiting);
        m_refusalLogTimer->start();
        return;
    }
    ++share.refused;
}

void ObsWebSocket::logRefusals()
{
    bool any = false;
    for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it) {
        if (it->refused > 0)
            qCWarning(lcRemote,
                      "obs-websocket: refused %d more connections from %s in %d s: too many waiting for their Hello",
                      it->refused, qPrintable(it.key().toString()), kRefusalLogMs / 1000);
        if (it->pushedOut > 0)
            qCWarning(lcRemote,
                      "obs-websocket: closed %d connections from %s that had not identified %d s after their Hello, "
                      "for others waiting",
                      it->pushedOut, qPrintable(it.key().toString()), kFairIdentifyMs / 1000);
        any = any || it->refused > 0 || it->pushedOut > 0;
        it->refused = 0;
        it->pushedOut = 0;
    }
    // Quiet again: the next refusal is said at once.
    if (!any)
        m_refusalLogTimer->stop();
    forgetIdleAddresses(m_clock.elapsed());
}

void ObsWebSocket::countFrame(QWebSocket *socket, bool lastOfMessage)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    // Qt hands each frame over as it is read, before the message is whole:
    // a message in thousands of tiny frames is cut while it arrives.
    const bool over = it->identified ? ++it->framesOfMessage > kMaxFramesPerMessage
                                     : ++it->framesBeforeIdentify > kMaxFramesBeforeIdentify;
    if (lastOfMessage)
        it->framesOfMessage = 0;
    if (over) {
        qCInfo(lcRemote, "obs-websocket: %s sent more frames than it may", qPrintable(peerName(socket)));
        closeClient(socket, QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Too many frames."));
    }
}

void ObsWebSocket::handleMessage(QWebSocket *socket, const QString &text)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end() || text.size() > kMaxMessageChars)
        return;
    // Nothing can be said before the Hello: an Identify needs its challenge.
    if (!it->greeted) {
        closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject message = document.isObject() ? document.object() : QJsonObject();
    const QJsonValue opValue = message.value(QLatin1String("op"));
    const int op = opValue.isDouble() ? opValue.toInt(-1) : -1;
    const QJsonObject d = message.value(QLatin1String("d")).toObject();

    if (op == Identify) {
        // A missing authentication is checked as an empty one, and fails.
        identify(socket, d.value(QLatin1String("authentication")).toString());
        return;
    }
    if (!it->identified) {
        closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
        return;
    }
    if (op == Reidentify)
        sendOp(socket, Identified, identifiedData());
    else if (op == Request) {
        // Empty: answered later (see handleRequest).
        const QJsonObject answer = answerWithin(d, Requester(), kMaxAnswerBytes, socket);
        if (!answer.isEmpty())
            sendOp(socket, RequestResponse, answer);
    } else if (op == RequestBatch)
        sendOp(socket, RequestBatchResponse, handleBatch(d));
}

void ObsWebSocket::sendLaterAnswer(QWebSocket *client, const QJsonObject &answer)
{
    const auto it = m_clients.constFind(client);
    if (client && it != m_clients.cend() && it->identified)
        sendOp(client, RequestResponse, answer);
}

void ObsWebSocket::identify(QWebSocket *socket, const QString &presented)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    const QString expected = authResponse(m_password, it->salt, it->challenge);
    // Compared in constant time: how long a wrong answer takes must not
    // tell how much of it was right.
    if (!constantTimeEquals(presented.toUtf8(), expected.toUtf8())) {
        qCWarning(lcRemote, "obs-websocket: %s failed to authenticate", qPrintable(peerName(socket)));
        const QHostAddress address = it->address;
        waitOutFailure(socket, address, noteFailedIdentify(address));
        return;
    }
    m_failedIdentifies.remove(it->address);
    if (!it->identified) {
        qCInfo(lcRemote, "obs-websocket: %s identified", qPrintable(peerName(socket)));
        // From now on requests of any size the protocol allows.
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    }
    it->identified = true;
    sendOp(socket, Identified, identifiedData());
}

qint64 ObsWebSocket::noteFailedIdentify(const QHostAddress &address)
{
    const qint64 nowMs = m_clock.elapsed();
    if (!m_failedIdentifies.contains(address)) {
        m_failedIdentifies.removeIf([nowMs](const std::pair<const QHostAddress &, FailedIdentifies &> &entry) {
            return nowMs - entry.second.lastFailureAtMs > kForgetFailuresAfterMs;
        });
        if (m_failedIdentifies.size() >= kMaxRememberedAddresses) {
            const auto quietest = std::min_element(m_failedIdentifies.cbegin(), m_failedIdentifies.cend(),
                                                   [](const FailedIdentifies &a, const FailedIdentifies &b) {
                                                       return a.lastFailureAtMs < b.lastFailureAtMs;
                                                   });
            m_failedIdentifies.erase(quietest);
        }
    }
    FailedIdentifies &record = m_failedIdentifies[address];
    if (nowMs - record.lastFailureAtMs > kForgetFailuresAfterMs)
        record.failures = 0;
    ++record.failures;
    record.lastFailureAtMs = nowMs;
    const int doublings = std::min(record.failures - 1, 15);
    return std::min<qint64>(qint64(kFailedIdentifyDelayMs) << doublings, kMaxFailedIdentifyDelayMs);
}

void ObsWebSocket::waitOutFailure(QWebSocket *socket, const QHostAddress &address, qint64 delayMs)
{
    // No longer a client: it takes no slot of those yet to identify, and
    // nothing more it sends is read or answered.
    takeClient(socket);
    disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        m_failedWaiting.remove(socket);
        removeClient(socket);
    });
    // What it sends meanwhile is not looked at, but each frame costs the
    // window's thread all the same: past an unidentified client's share,
    // the wait ends.
    const auto countFrame = [this, socket] {
        const auto it = m_failedWaiting.find(socket);
        if (it != m_failedWaiting.end() && ++it->frames > kMaxFramesBeforeIdentify)
            closeClient(socket, kCloseAuthenticationFailed, QStringLiteral("Authentication failed."));
    };
    connect(socket, &QWebSocket::textFrameReceived, this, countFrame);
    connect(socket, &QWebSocket::binaryFrameReceived, this, countFrame);
    m_failedWaiting.insert(socket, {address, ++m_failedCount});
    singleShotOwnedBy(socket, int(delayMs), [this, socket] {
        if (m_failedWaiting.contains(socket))
            closeClient(socket, kCloseAuthenticationFailed, QStringLiteral("Authentication failed."));
    });
    emit stateChanged();
    // Bounded: beyond its address's share (or the total) the longest
    // waiting is answered now.
    for (;;) {
        int ofAddress = 0;
        QWebSocket *longestOfAddress = nullptr;
        QWebSocket *longest = nullptr;
        qint64 longestOfAddressSerial = 0;
        qint64 longestSerial = 0;
        for (auto it = m_failedWaiting.cbegin(); it != m_failedWaiting.cend(); ++it) {
            if (!longest || it->serial < longestSerial) {
                longest = it.key();
                longestSerial = it->serial;
            }
            if (it->address != address)
                continue;
            ++ofAddress;
            if (!longestOfAddress || it->serial < longestOfAddressSerial) {
                longestOfAddress = it.key();
                longestOfAddressSerial = it->serial;
            }
        }
        QWebSocket *answered = ofAddress > kMaxFailedWaitingPerAddress      ? longestOfAddress
                               : m_failedWaiting.size() > kMaxFailedWaiting ? longest
                                                                            : nullptr;
        if (!answered)
            return;
        closeClient(answered, kCloseAuthenticationFailed, QStringLiteral("Authentication failed."));
    }
}

void ObsWebSocket::removeClient(QWebSocket *socket)
{
    if (m_listener)
        m_listener->queueShare()->forget(socket);
    socket->deleteLater();
    // One that left before its Hello was never said to have come.
    const bool greeted = m_clients.value(socket).greeted;
    if (takeClient(socket)) {
        if (greeted)
            qCInfo(lcRemote, "obs-websocket: %s left", qPrintable(peerName(socket)));
        emit stateChanged();
    }
}

void ObsWebSocket::closeClient(QWebSocket *socket, int code, const QString &reason)
{
    // Out of the table at once, so nothing more it sends is answered; the
    // socket stays until the peer has the close frame, or the grace is over.
    takeClient(socket);
    m_failedWaiting.remove(socket);
    if (m_listener)
        m_listener->queueShare()->forget(socket);
    disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    singleShotOwnedBy(socket, kCloseGraceMs, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    emit stateChanged();
}

void ObsWebSocket::cutClient(QWebSocket *socket, const char *why)
{
    const bool known = takeClient(socket);
    m_failedWaiting.remove(socket);
    if (m_listener)
        m_listener->queueShare()->forget(socket);
    disconnect(socket, nullptr, this, nullptr);
    qCInfo(lcRemote, "obs-websocket: %s cut: %s", qPrintable(peerName(socket)), why);
    // It would not take a close frame either: its queue is freed now.
    socket->abort();
    socket->deleteLater();
    if (known)
        emit stateChanged();
}

void ObsWebSocket::sendOp(QWebSocket *socket, int op, const QJsonObject &d)
{
    const QJsonObject message{{QStringLiteral("op"), op}, {QStringLiteral("d"), d}};
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (m_listener && !m_listener->queueShare()->mayQueue(socket, text.size())) {
        cutClient(socket, "over its share of queued answers");
        return;
    }
    socket->sendTextMessage(QString::fromUtf8(text));
}

void ObsWebSocket::broadcastEvent(const QString &type, const QJsonObject &data)
{
    const QJsonObject message{{QStringLiteral("op"), Event},
                              {QStringLiteral("d"), QJsonObject{{QStringLiteral("eventType"), type},
                                                                {QStringLiteral("eventIntent"), 1},
                                                                {QStringLiteral("eventData"), data}}}};
    // Serialised once for every client.
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // A copy: a failed send can disconnect a client, which edits the table.
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets) {
        const auto it = m_clients.constFind(socket);
        if (it == m_clients.cend() || !it->identified)
            continue;
        if (!m_listener->queueShare()->mayQueue(socket, text.size()))
            cutClient(socket, "over its share of queued events");
        else
            socket->sendTextMessage(text);
    }
}

QString ObsWebSocket::authResponse(const QString &password, const QString &salt, const QString &challenge)
{
    // The challenge and salt are used as the Base64 texts that were sent.
    const QByteArray secret = sha256Base64(password.toUtf8() + salt.toUtf8());
    return QString::fromLatin1(sha256Base64(secret + challenge.toUtf8()));
}

// ---- Password -------------------------------------------------------------------

void ObsWebSocket::regeneratePassword()
{
    m_password = ObsPasswordStore::generate();
    // Before anything else can print it.
    registerSecret(m_password);
    // The user's choice: the stored password that did not open is replaced.
    const bool wasWaiting = waitingForPassword();
    m_passwordUnopened.clear();
    // When the file cannot be written the new password still holds for this run.
    if (QString why; !ObsPasswordStore::save(dataFolder(), m_password, &why))
        qCWarning(lcRemote,
                  "obs-websocket: the new password could not be stored as %s in %s (%s); it holds until the "
                  "application quits",
                  qPrintable(ObsPasswordStore::protectedFileName()), qPrintable(QDir::toNativeSeparators(dataFolder())),
                  qPrintable(why));
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets)
        closeClient(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("password changed"));
    if (wasWaiting && m_passwordRetry->isActive()) {
        m_passwordRetry->stop();
        listen(); // announces the state itself
        return;
    }
    if (m_listener)
        announcePassword();
    emit stateChanged();
}

void ObsWebSocket::announcePassword() const
{
    // For whoever runs the application without looking at its window; the
    // password stays out of the log (it is a registered secret there).
    if (printOnTerminal(QStringLiteral("obs-websocket password (port %1): %2").arg(listeningPort()).arg(m_password)))
        qCInfo(lcRemote, "obs-websocket: the password is on the terminal's standard output");
    else
        qCInfo(lcRemote, "obs-websocket: the password is in the window: Stream menu, \"Copy obs-websocket password\"");
}

void ObsWebSocket::copyPassword() const
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    auto *mime = new QMimeData;
    mime->setText(m_password);
    // KDE's Klipper and other clipboard histories leave such entries out.
    mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(mime);
}
