// The obs-websocket server: listening, the peer filter, the login and the
// client table. The requests are answered in obswebsocketrequests.cpp.
// Protocol: https://github.com/obsproject/obs-websocket/blob/master/docs/generated/protocol.md
#include "platforms/obswebsocket.h"

#include "core/constanttime.h"
#include "core/logcategories.h"
#include "core/ownedsingleshot.h"
#include "core/peeraddress.h"
#include "core/secrets.h"
#include "core/terminalnote.h"
#include "delivery/websocketlistener.h"
#include "host/listenfailure.h"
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

} // namespace

ObsWebSocket::ObsWebSocket(QObject *parent)
    : QObject(parent), m_admission([this] { return m_clock.elapsed(); }), m_status(QStringLiteral("obs-websocket off"))
{
    m_clock.start();
    m_passwordRetry = new QTimer(this);
    m_passwordRetry->setInterval(kPasswordRetryMs);
    connect(m_passwordRetry, &QTimer::timeout, this, &ObsWebSocket::retryPassword);
    // Hellos that wait for their address's pace or for a place, and the
    // limit on that wait.
    m_greetTimer = new QTimer(this);
    m_greetTimer->setInterval(1000 / ObsAdmission::kGreetingsPerSecond);
    connect(m_greetTimer, &QTimer::timeout, this, &ObsWebSocket::greetWaiting);
    m_refusalLogTimer = new QTimer(this);
    m_refusalLogTimer->setInterval(ObsAdmission::kRefusalLogMs);
    connect(m_refusalLogTimer, &QTimer::timeout, this, [this] {
        m_admission.logRefusals();
        syncAdmissionTimers();
    });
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
            setStatus(State::WaitingForPassword, waiting);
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

void ObsWebSocket::setStatus(State state, const QString &status)
{
    m_state = state;
    m_status = redactSecrets(status);
    if (state != State::StartFailed)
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
        if (!peeraddress::isLocalPeer(address))
            return false;
        const bool mayWait = m_admission.mayWait(address);
        syncAdmissionTimers();
        return mayWait;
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
        qCWarning(lcRemote, "obs-websocket: cannot listen on :%d: %s", m_port, qPrintable(m_listener->errorString()));
        // Told where the operator started it (the Stream menu, or --obsws):
        // the port and what to do, not only the system's words.
        const QString why = listenFailureText(m_port, m_listener->serverError(), m_listener->errorString(),
                                              QStringLiteral("is OBS running?"));
        delete m_listener;
        m_listener = nullptr;
        setStatus(State::StartFailed, QStringLiteral("Could not start obs-websocket: ") + why);
        emit stateChanged();
        return false;
    }
    connect(m_listener, &WebSocketListener::newConnection, this, &ObsWebSocket::accept);
    setStatus(State::Running, QStringLiteral("obs-websocket on :%1").arg(m_listener->serverPort()));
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
    m_byId.clear();
    m_failedWaiting.clear();
    // What was refused since the last count is said before it is forgotten.
    m_admission.logRefusals();
    m_admission.clear();
    syncAdmissionTimers();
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
    if (!wasRunning && sockets.isEmpty() && m_state == State::Off)
        return;
    setStatus(State::Off, QStringLiteral("obs-websocket off"));
    emit stateChanged();
}

void ObsWebSocket::accept()
{
    while (QWebSocket *socket = m_listener->nextPendingConnection()) {
        // Before anything is read: until it has identified, a peer that
        // announces more than an Identify's worth is closed with 1009
        // instead of being buffered.
        socket->setMaxAllowedIncomingMessageSize(kMaxUnidentifiedMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxUnidentifiedMessageBytes);
        if (!peeraddress::isLocalPeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The waiting places may have filled while its upgrade was read.
        const ObsAdmission::Id id = ++m_acceptedCount;
        const ObsAdmission::Arrival arrival = m_admission.arrive(id, socket->peerAddress());
        if (!arrival.waits) {
            closeClient(socket, kCloseTooManyWaiting, QStringLiteral("Too many connections waiting; try again."));
            continue;
        }
        if (arrival.gaveWay)
            refuseWaiting(m_byId.value(*arrival.gaveWay));
        ObsClient client;
        client.id = id;
        client.address = peeraddress::machineKey(socket->peerAddress());
        m_clients.insert(socket, client);
        m_byId.insert(id, socket);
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

void ObsWebSocket::greetWaiting()
{
    if (!m_listener)
        return;
    const ObsAdmission::Turn turn = m_admission.turn();
    // A close emits stateChanged, whose handlers may stop the server: each
    // socket is looked up again, and one gone meanwhile is skipped.
    for (const ObsAdmission::Id id : turn.refused)
        refuseWaiting(m_byId.value(id));
    for (const ObsAdmission::Id id : turn.pushedOut) {
        if (QWebSocket *socket = m_byId.value(id))
            closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
    }
    for (const ObsAdmission::Id id : turn.greeted) {
        if (QWebSocket *socket = m_byId.value(id))
            greet(socket);
    }
    syncAdmissionTimers();
}

void ObsWebSocket::refuseWaiting(QWebSocket *socket)
{
    if (socket)
        closeClient(socket, kCloseTooManyWaiting, QStringLiteral("Too many connections waiting; try again."));
}

void ObsWebSocket::syncAdmissionTimers()
{
    // A place freed among the unidentified is given at the next turn, so
    // greetWaiting is never re-entered.
    if (!m_listener || !m_admission.anyWaiting())
        m_greetTimer->stop();
    else if (!m_greetTimer->isActive())
        m_greetTimer->start();
    if (!m_admission.countingRefusals())
        m_refusalLogTimer->stop();
    else if (!m_refusalLogTimer->isActive())
        m_refusalLogTimer->start();
}

bool ObsWebSocket::takeClient(QWebSocket *socket)
{
    const auto it = m_clients.constFind(socket);
    if (it == m_clients.cend())
        return false;
    // A place it held among the unidentified is given by the next turn of
    // m_greetTimer, which runs while any connection waits.
    m_admission.leave(it->id);
    m_byId.remove(it->id);
    m_clients.erase(it);
    return true;
}

void ObsWebSocket::greet(QWebSocket *socket)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    it->greeted = true;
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
        // It holds no place among those yet to identify from now on.
        m_admission.identified(it->id);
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
