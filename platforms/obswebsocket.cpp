// The obs-websocket server: listening, the peer filter, the login and the
// client table. The requests are answered in obswebsocketrequests.cpp.
// Protocol: https://github.com/obsproject/obs-websocket/blob/master/docs/generated/protocol.md
#include "platforms/obswebsocket.h"

#include "app/logcategories.h"
#include "app/secrets.h"
#include "delivery/streamserver.h"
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
#include <QWebSocketServer>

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
};

const QString kObsWebSocketVersion = QStringLiteral("5.5.0");
constexpr int kRpcVersion = 1;
// How long a closed client may take to answer our close frame.
constexpr int kCloseGraceMs = 3000;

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

} // namespace

ObsWebSocket::ObsWebSocket(QObject *parent) : QObject(parent), m_status(QStringLiteral("obs-websocket off"))
{
    m_password = ObsPasswordStore::load(dataFolder());
    if (m_password.size() < ObsPasswordStore::kMinLength)
        regeneratePassword();
    else
        registerSecret(m_password);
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

void ObsWebSocket::setGovernor(Governor *governor)
{
    relink(m_governor, governor);
}

void ObsWebSocket::setCapture(DesktopDuplicator *capture)
{
    relink(m_capture, capture);
}

void ObsWebSocket::setRecorder(StreamEncoder *recorder)
{
    relink(m_recorder, recorder);
}

void ObsWebSocket::setServer(StreamServer *server)
{
    relink(m_server, server);
}

void ObsWebSocket::setPhone(QObject *phone)
{
    relink(m_phone, phone);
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
    m_listener =
        new QWebSocketServer(QStringLiteral("TavrelStream obs-websocket"), QWebSocketServer::NonSecureMode, this);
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
    connect(m_listener, &QWebSocketServer::newConnection, this, &ObsWebSocket::accept);
    setStatus(QStringLiteral("obs-websocket on :%1").arg(m_listener->serverPort()));
    emit stateChanged();
    return true;
}

void ObsWebSocket::stop()
{
    // Aborting emits disconnected at once: cut our handlers first.
    const auto sockets = m_clients.keys();
    m_clients.clear();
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
        // Before anything is read: a peer that announces a larger message is
        // closed with 1009 instead of being buffered whole.
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
        if (!isAllowedPeer(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        makeRoomForUnidentified();
        ObsClient client;
        client.challenge = randomBase64();
        client.salt = randomBase64();
        client.acceptedSerial = ++m_acceptedCount;
        m_clients.insert(socket, client);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { handleMessage(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { removeClient(socket); });
        QTimer::singleShot(m_identifyTimeoutMs, socket, [this, socket] {
            const auto it = m_clients.constFind(socket);
            if (it != m_clients.cend() && !it->identified)
                closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
        });
        qCInfo(lcRemote, "obs-websocket: %s connected", qPrintable(peerName(socket)));
        sendOp(socket, Hello,
               {{QStringLiteral("obsWebSocketVersion"), kObsWebSocketVersion},
                {QStringLiteral("rpcVersion"), kRpcVersion},
                {QStringLiteral("authentication"),
                 QJsonObject{{QStringLiteral("challenge"), client.challenge}, {QStringLiteral("salt"), client.salt}}}});
        emit stateChanged();
    }
}

void ObsWebSocket::makeRoomForUnidentified()
{
    for (;;) {
        QWebSocket *oldest = nullptr;
        qint64 oldestSerial = 0;
        int waiting = 0;
        for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
            if (it->identified)
                continue;
            ++waiting;
            if (!oldest || it->acceptedSerial < oldestSerial) {
                oldest = it.key();
                oldestSerial = it->acceptedSerial;
            }
        }
        if (waiting < kMaxUnidentifiedClients)
            return;
        closeClient(oldest, kCloseNotIdentified, QStringLiteral("Not identified."));
    }
}

void ObsWebSocket::handleMessage(QWebSocket *socket, const QString &text)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end() || text.size() > kMaxMessageChars)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject message = document.isObject() ? document.object() : QJsonObject();
    const QJsonValue opValue = message.value(QLatin1String("op"));
    const int op = opValue.isDouble() ? opValue.toInt(-1) : -1;
    const QJsonObject d = message.value(QLatin1String("d")).toObject();

    if (op == Identify) {
        const QString expected = authResponse(m_password, it->salt, it->challenge);
        const QString presented = d.value(QLatin1String("authentication")).toString();
        // Compared in constant time: how long a wrong answer takes must not
        // tell how much of it was right.
        if (!constantTimeEquals(presented.toUtf8(), expected.toUtf8())) {
            qCWarning(lcRemote, "obs-websocket: %s failed to authenticate", qPrintable(peerName(socket)));
            closeClient(socket, kCloseAuthenticationFailed, QStringLiteral("Authentication failed."));
            return;
        }
        if (!it->identified)
            qCInfo(lcRemote, "obs-websocket: %s identified", qPrintable(peerName(socket)));
        it->identified = true;
        sendOp(socket, Identified, identifiedData());
        return;
    }
    if (!it->identified) {
        closeClient(socket, kCloseNotIdentified, QStringLiteral("Not identified."));
        return;
    }
    if (op == Reidentify)
        sendOp(socket, Identified, identifiedData());
    else if (op == Request)
        sendOp(socket, RequestResponse, handleRequest(d));
}

void ObsWebSocket::removeClient(QWebSocket *socket)
{
    socket->deleteLater();
    if (m_clients.remove(socket)) {
        qCInfo(lcRemote, "obs-websocket: %s left", qPrintable(peerName(socket)));
        emit stateChanged();
    }
}

void ObsWebSocket::closeClient(QWebSocket *socket, int code, const QString &reason)
{
    // Out of the table at once, so nothing more it sends is answered; the
    // socket stays until the peer has the close frame, or the grace is over.
    m_clients.remove(socket);
    disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    emit stateChanged();
}

void ObsWebSocket::sendOp(QWebSocket *socket, int op, const QJsonObject &d)
{
    const QJsonObject message{{QStringLiteral("op"), op}, {QStringLiteral("d"), d}};
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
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
        if (it != m_clients.cend() && it->identified)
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
    // When the file cannot be written the new password still holds for this run.
    if (!ObsPasswordStore::save(dataFolder(), m_password))
        qCWarning(lcRemote,
                  "obs-websocket: the new password could not be stored; it holds until the application quits");
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets)
        closeClient(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("password changed"));
    emit stateChanged();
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
