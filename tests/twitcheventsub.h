#pragma once

// The EventSub WebSocket side of the Twitch stand-in (tests/twitchstandin.h):
// a QWebSocketServer on 127.0.0.1 at /ws, over TLS when given a certificate
// (tests/testpki.h), speaking Twitch's documented messages, built from the
// fixtures in tests/platforms/twitch/eventsub_*.json:
//   - "session_welcome" as soon as a client connects (the keepalive seconds
//     set per test), then "session_keepalive" after every `keepaliveSeconds`
//     without another message (unless keepalives are paused);
//   - "notification" of "channel.chat.message" only to a session that Helix
//     has subscribed (see `subscribe`, called by the stand-in's
//     POST /helix/eventsub/subscriptions);
//   - "session_reconnect" naming the second listener, where the same session
//     continues with its subscriptions; "revocation".
// Like Twitch it closes a connection with 4001 when the client sends
// anything, and with 4003 when no subscription was made within
// `unusedTimeoutMs` of the welcome. A third listener takes connections and
// never answers.

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <optional>

// The folder of the stand-in's fixtures, tests/platforms/twitch/. The
// header's own path finds it, unless the compiler was handed relative paths
// (ccache with a base_dir does that): then the source tree named in the
// test environment, or the build tree's parent of the program's folder.
inline QString twitchExamplesFolder()
{
    const QString header = QStringLiteral(__FILE__);
    QString tests = QFileInfo(header).absolutePath();
    if (QFileInfo(header).isRelative()) {
        const QString source = qEnvironmentVariable("TAVREL_SOURCE_DIR");
        tests =
            !source.isEmpty()
                ? source + QStringLiteral("/tests")
                : QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../") + header).absolutePath();
    }
    return tests + QStringLiteral("/platforms/twitch/");
}

class TwitchEventSub
{
public:
    static constexpr QWebSocketProtocol::CloseCode kClientSentTraffic = QWebSocketProtocol::CloseCode(4001);
    static constexpr QWebSocketProtocol::CloseCode kConnectionUnused = QWebSocketProtocol::CloseCode(4003);

    struct Session
    {
        QString id;
        QPointer<QWebSocket> socket;
        QString subscribedUserId;   // empty until Helix subscribed it
        QPointer<QTimer> keepalive; // child of the socket
        QPointer<QTimer> unused;    // child of the socket
    };

    TwitchEventSub() = default;
    TwitchEventSub(const TwitchEventSub &) = delete;
    TwitchEventSub &operator=(const TwitchEventSub &) = delete;
    ~TwitchEventSub()
    {
        // Nothing of a connection may call back into this object once it is gone.
        for (Session &session : m_sessions) {
            delete session.keepalive.data();
            delete session.unused.data();
        }
        for (const QPointer<QWebSocket> &socket : std::as_const(m_sockets)) {
            if (!socket)
                continue;
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
        }
    }

    static QJsonObject message(const QString &name)
    {
        QFile file(twitchExamplesFolder() + QStringLiteral("eventsub_") + name + QStringLiteral(".json"));
        if (!file.open(QIODevice::ReadOnly))
            qWarning("Twitch stand-in: EventSub fixture %s is missing", qPrintable(name));
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    static QString now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }
    static QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

    // ---- Set-up ---------------------------------------------------------------

    bool listen(const std::optional<QSslConfiguration> &tls)
    {
        const auto mode = tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode;
        for (auto *server : {&m_main, &m_second}) {
            *server = std::make_unique<QWebSocketServer>(QStringLiteral("Twitch EventSub stand-in"), mode);
            if (tls)
                (*server)->setSslConfiguration(*tls);
            QWebSocketServer *raw = server->get();
            QObject::connect(raw, &QWebSocketServer::newConnection, raw, [this, raw] {
                while (QWebSocket *socket = raw->nextPendingConnection())
                    accept(socket, raw == m_second.get());
            });
            if (!raw->listen(QHostAddress::LocalHost, 0))
                return false;
        }
        QObject::connect(&m_silent, &QTcpServer::newConnection, &m_silent, [this] {
            while (QTcpSocket *socket = m_silent.nextPendingConnection())
                m_silentSockets << socket; // kept open, never read, never answered
        });
        m_tls = tls.has_value();
        return m_silent.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return address(m_main->serverPort()); }
    QString secondUrl() const { return address(m_second->serverPort()); }
    QString silentUrl() const { return address(m_silent.serverPort()); }

    void setKeepaliveSeconds(int seconds) { m_keepaliveSeconds = seconds; }
    // While paused no keepalive is sent (Twitch gone quiet).
    void pauseKeepalives(bool paused)
    {
        m_keepalivesPaused = paused;
        for (Session &session : m_sessions) {
            if (session.keepalive && paused)
                session.keepalive->stop();
            else if (session.keepalive)
                session.keepalive->start();
        }
    }
    void setUnusedTimeoutMs(int ms) { m_unusedTimeoutMs = ms; }

    // ---- Observation ----------------------------------------------------------

    // Connections accepted (upgrades), on the main and the second listener.
    int upgrades() const { return m_upgrades; }
    int secondUpgrades() const { return m_secondUpgrades; }
    int silentConnections() const { return int(m_silentSockets.size()); }
    // Data frames received from clients (Twitch allows none).
    int clientFrames() const { return m_clientFrames; }
    // "session_keepalive" messages sent, on every session.
    int keepalivesSent() const { return m_keepalivesSent; }
    QList<Session> sessions() const { return m_sessions.values(); }
    std::optional<Session> session(const QString &id) const
    {
        const auto it = m_sessions.constFind(id);
        return it == m_sessions.cend() ? std::nullopt : std::optional<Session>(*it);
    }
    // The most recent session whose socket is open.
    QString liveSessionId() const
    {
        QString id;
        for (const Session &session : m_sessions) {
            if (session.socket && session.socket->state() == QAbstractSocket::ConnectedState)
                id = session.id;
        }
        return id;
    }
    // Close codes the clients sent, in order.
    QList<int> clientCloseCodes() const { return m_clientCloseCodes; }

    // ---- What Helix does with it ------------------------------------------------

    enum class Subscribed { Ok, NoSession, Duplicate };
    Subscribed subscribe(const QString &sessionId, const QString &userId)
    {
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end() || !it->socket || it->socket->state() != QAbstractSocket::ConnectedState)
            return Subscribed::NoSession;
        if (!it->subscribedUserId.isEmpty())
            return Subscribed::Duplicate;
        it->subscribedUserId = userId;
        if (it->unused)
            it->unused->stop();
        return Subscribed::Ok;
    }

    // ---- Pushing ------------------------------------------------------------------

    // A "channel.chat.message" notification (the fixture's event with these
    // members replaced, a null one removed) to every subscribed session; how
    // many received it.
    int pushChat(const QJsonObject &eventChanges, const QString &messageTimestamp = {},
                 const QString &eventSubMessageId = {})
    {
        QJsonObject notification = message(QStringLiteral("channel_chat_message"));
        QJsonObject metadata = notification.value("metadata").toObject();
        metadata.insert("message_id", eventSubMessageId.isEmpty() ? newId() : eventSubMessageId);
        metadata.insert("message_timestamp", messageTimestamp.isEmpty() ? now() : messageTimestamp);
        notification.insert("metadata", metadata);
        QJsonObject payload = notification.value("payload").toObject();
        QJsonObject event = payload.value("event").toObject();
        for (auto it = eventChanges.begin(); it != eventChanges.end(); ++it) {
            if (it.value().isNull())
                event.remove(it.key());
            else
                event.insert(it.key(), it.value());
        }
        int delivered = 0;
        for (Session &session : m_sessions) {
            if (session.subscribedUserId.isEmpty() || !session.socket)
                continue;
            QJsonObject subscription = payload.value("subscription").toObject();
            subscription.insert("condition", QJsonObject{{"broadcaster_user_id", session.subscribedUserId},
                                                         {"user_id", session.subscribedUserId}});
            subscription.insert("transport", QJsonObject{{"method", "websocket"}, {"session_id", session.id}});
            event.insert("broadcaster_user_id", session.subscribedUserId);
            QJsonObject sessionPayload = payload;
            sessionPayload.insert("subscription", subscription);
            sessionPayload.insert("event", event);
            notification.insert("payload", sessionPayload);
            send(session, notification);
            ++delivered;
        }
        return delivered;
    }
    // The raw text to a session's socket, as it is (for broken messages).
    void pushRaw(const QString &sessionId, const QString &text)
    {
        const auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end() && it->socket)
            it->socket->sendTextMessage(text);
    }
    // "session_reconnect" naming `reconnectUrl` (the second listener when empty).
    void pushReconnect(const QString &sessionId, const QString &reconnectUrl = {})
    {
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end())
            return;
        QJsonObject reconnect = message(QStringLiteral("session_reconnect"));
        QJsonObject metadata = reconnect.value("metadata").toObject();
        metadata.insert("message_id", newId());
        metadata.insert("message_timestamp", now());
        reconnect.insert("metadata", metadata);
        QJsonObject session = reconnect.value("payload").toObject().value("session").toObject();
        session.insert("id", sessionId);
        session.insert("reconnect_url",
                       reconnectUrl.isEmpty() ? secondUrl() + QStringLiteral("?session=") + sessionId : reconnectUrl);
        reconnect.insert("payload", QJsonObject{{"session", session}});
        send(*it, reconnect);
    }
    void pushRevocation(const QString &sessionId, const QString &status = QStringLiteral("authorization_revoked"))
    {
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end())
            return;
        QJsonObject revocation = message(QStringLiteral("revocation"));
        QJsonObject metadata = revocation.value("metadata").toObject();
        metadata.insert("message_id", newId());
        revocation.insert("metadata", metadata);
        QJsonObject payload = revocation.value("payload").toObject();
        QJsonObject subscription = payload.value("subscription").toObject();
        subscription.insert("status", status);
        subscription.insert("transport", QJsonObject{{"method", "websocket"}, {"session_id", sessionId}});
        payload.insert("subscription", subscription);
        revocation.insert("payload", payload);
        it->subscribedUserId.clear();
        send(*it, revocation);
    }
    void closeSession(const QString &sessionId, QWebSocketProtocol::CloseCode code, const QString &reason)
    {
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end() || !it->socket)
            return;
        it->socket->setProperty("serverClosed", true);
        it->socket->close(code, reason);
    }

private:
    QString address(quint16 port) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/ws").arg(m_tls ? u"wss" : u"ws").arg(port);
    }

    void send(Session &session, const QJsonObject &object)
    {
        if (!session.socket)
            return;
        session.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        if (session.keepalive && !m_keepalivesPaused)
            session.keepalive->start(); // a keepalive follows only a quiet spell
    }

    void accept(QWebSocket *socket, bool second)
    {
        if (socket->requestUrl().path() != u"/ws") {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not found"));
            socket->deleteLater();
            return;
        }
        ++(second ? m_secondUpgrades : m_upgrades);
        QString id;
        if (second) {
            // The reconnect address names the session that moves here, with its subscriptions.
            id = QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("session"));
            if (!m_sessions.contains(id)) {
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown session"));
                socket->deleteLater();
                return;
            }
            // The old connection stays open (the client closes it) but is quiet from now on.
            Session &moving = m_sessions[id];
            for (QTimer *timer : {moving.keepalive.data(), moving.unused.data()}) {
                if (timer)
                    timer->deleteLater();
            }
            moving.keepalive = nullptr;
            moving.unused = nullptr;
        } else {
            id = QStringLiteral("AQoQ") + newId().remove(u'-').left(24);
            Session fresh;
            fresh.id = id;
            m_sessions.insert(id, fresh);
        }
        Session &session = m_sessions[id];
        session.socket = socket;
        m_sockets << socket;
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this, socket](const QString &) { clientSent(socket); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                         [this, socket](const QByteArray &) { clientSent(socket); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
            if (!socket->property("serverClosed").toBool() &&
                socket->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection)
                m_clientCloseCodes << int(socket->closeCode());
            // Not deleted here: on Qt 6.4.2 deleting a closed connection of a
            // secure-mode server corrupted the heap once the server was
            // destroyed. Connections go with the stand-in.
        });

        session.keepalive = new QTimer(socket);
        session.keepalive->setInterval(qMax(1, m_keepaliveSeconds) * 1000);
        QObject::connect(session.keepalive, &QTimer::timeout, socket, [this, id] {
            QJsonObject keepalive = message(QStringLiteral("session_keepalive"));
            QJsonObject metadata = keepalive.value("metadata").toObject();
            metadata.insert("message_id", newId());
            metadata.insert("message_timestamp", now());
            keepalive.insert("metadata", metadata);
            send(m_sessions[id], keepalive);
            ++m_keepalivesSent;
        });
        session.unused = new QTimer(socket);
        session.unused->setSingleShot(true);
        session.unused->setInterval(m_unusedTimeoutMs);
        QObject::connect(session.unused, &QTimer::timeout, socket, [socket] {
            socket->setProperty("serverClosed", true);
            socket->close(kConnectionUnused, QStringLiteral("Connection unused"));
        });
        if (session.subscribedUserId.isEmpty())
            session.unused->start();

        QJsonObject welcome = message(QStringLiteral("session_welcome"));
        QJsonObject metadata = welcome.value("metadata").toObject();
        metadata.insert("message_id", newId());
        metadata.insert("message_timestamp", now());
        welcome.insert("metadata", metadata);
        QJsonObject sessionObject = welcome.value("payload").toObject().value("session").toObject();
        sessionObject.insert("id", id);
        sessionObject.insert("connected_at", now());
        sessionObject.insert("keepalive_timeout_seconds", m_keepaliveSeconds);
        welcome.insert("payload", QJsonObject{{"session", sessionObject}});
        send(session, welcome);
    }

    void clientSent(QWebSocket *socket)
    {
        ++m_clientFrames;
        socket->setProperty("serverClosed", true);
        socket->close(kClientSentTraffic, QStringLiteral("Client sent inbound traffic"));
    }

    std::unique_ptr<QWebSocketServer> m_main;
    std::unique_ptr<QWebSocketServer> m_second;
    QTcpServer m_silent;
    QList<QPointer<QTcpSocket>> m_silentSockets;
    bool m_tls = false;
    QHash<QString, Session> m_sessions;
    QList<QPointer<QWebSocket>> m_sockets;
    int m_keepaliveSeconds = 10;
    bool m_keepalivesPaused = false;
    int m_unusedTimeoutMs = 10000;
    int m_upgrades = 0;
    int m_secondUpgrades = 0;
    int m_clientFrames = 0;
    int m_keepalivesSent = 0;
    QList<int> m_clientCloseCodes;
};
