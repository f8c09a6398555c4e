#pragma once

#include "actions/actiongate.h"
#include "platforms/twitchauth.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QWebSocket>
#include <QtQml/qqmlregistration.h>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The signed-in broadcaster's own Twitch chat: received over Twitch's
// EventSub WebSocket (one "channel.chat.message" subscription per session,
// made through Helix after the session's welcome; keepalives watched;
// server-initiated reconnects followed to Twitch's own host only), shown as
// a list of at most 200 messages, and sent with a Helix POST. The list is
// announced at most every kShowEveryMs; what a burst pushed through it before
// it was shown is counted in `skippedMessages`.
//
// The operator's message takes the governor's road ("SendTwitchChat"); the
// governor calls `sendChatMessage`, the one exit of every message, which is
// deliberately neither a slot nor invokable so that nothing in QML can go
// around the governor. A text that holds a known secret or a stream key is
// never posted.
//
// Viewer text is untrusted: each is redacted and cut to 500 characters
// before it is listed, and the local AI sees the list only through
// `chatContextForAi` (sanitised and labelled as data). No token is kept
// here: each Helix request reads the sign-in's token, client id and user id
// as it is sent. GUI thread only.
class TwitchChat : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(TwitchAuth *auth READ auth WRITE setAuth NOTIFY wiringChanged FINAL)
    Q_PROPERTY(ActionGate *governor READ governor WRITE setGovernor NOTIFY wiringChanged FINAL)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString sessionId READ sessionId NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(QVariantList messages READ messages NOTIFY messagesChanged FINAL)
    Q_PROPERTY(int skippedMessages READ skippedMessages NOTIFY messagesChanged FINAL)

public:
    static constexpr int kTransferTimeoutMs = 15000;
    static constexpr int kMaxMessages = 200;
    // The shortest time between two announcements of the list.
    static constexpr int kShowEveryMs = 250;
    static constexpr int kMaxTextChars = 500;
    // Both id sets are emptied when they pass this many entries.
    static constexpr int kMaxRememberedIds = 1000;
    static constexpr int kDefaultKeepaliveSeconds = 10;
    // A socket whose welcome has not arrived by then is given up.
    static constexpr int kWelcomeTimeoutMs = 10000;
    // Twitch's messages are a few kilobytes; anything far larger is refused
    // before it is buffered.
    static constexpr qint64 kMaxIncomingMessageBytes = 1024 * 1024;
    static inline const QString kNoColour = QStringLiteral("#b57cff");

    explicit TwitchChat(QObject *parent = nullptr);
    ~TwitchChat() override;

    TwitchAuth *auth() const { return m_auth; }
    void setAuth(TwitchAuth *auth);
    ActionGate *governor() const { return m_governor; }
    void setGovernor(ActionGate *governor);

    bool connected() const { return m_connected; }
    QString sessionId() const { return m_sessionId; }
    QString status() const { return m_status; }
    QVariantList messages() const { return m_messages; }
    // Messages that left the list before it was announced with them, since
    // the last clearMessages.
    int skippedMessages() const { return m_skippedMessages; }
    QString eventSubUrl() const { return m_eventSubUrl; }
    QString helixBase() const { return m_helixBase; }
    // The keepalive deadline armed by the last welcome, in milliseconds.
    int keepaliveDeadlineMs() const;

    Q_INVOKABLE void connectChat();
    Q_INVOKABLE void disconnectChat();
    Q_INVOKABLE void clearMessages();
    Q_INVOKABLE void sendOperatorMessage(const QString &text);

    // Posts a chat message as the broadcaster: the governor's road out.
    void sendChatMessage(const QString &text);
    // The latest `count` messages as untrusted data for the local AI.
    QJsonObject chatContextForAi(int count) const;

    // Test seams: how long a socket may wait for its welcome; one EventSub
    // message as if the current socket had delivered it (benchmarks).
    void setWelcomeTimeoutMsForTesting(int ms) { m_welcomeTimeoutMs = ms; }
    void handleEventSubMessageForTesting(const QString &text) { onSocketMessage(m_socket, text, false); }

signals:
    void wiringChanged();
    void stateChanged();
    void messagesChanged();
    void messageSent(const QString &messageId, const QString &text);
    void sendFailed(const QString &reason);

private:
    enum class Slot { Current, Reconnect };

    void setStatus(const QString &text);
    void openSocket(const QUrl &url, Slot slot);
    void onSocketMessage(QWebSocket *socket, const QString &text, bool reconnectSlot);
    void onWelcome(QWebSocket *socket, bool reconnectSlot, const QJsonObject &session);
    void onReconnectAsked(const QJsonObject &session);
    void subscribeChatMessages(const QString &sessionId);
    void onSubscribeReply(QNetworkReply *reply, const QString &sessionId);
    void onSocketClosed(QWebSocket *socket);
    void onKeepaliveExpired();
    void onWelcomeOverdue(QWebSocket *socket);
    void appendMessage(const QString &id, const QString &userId, const QString &login, const QString &user,
                       const QString &text, const QString &color, const QString &timestamp);
    void onSendReply(QNetworkReply *reply, const QString &text, const QString &userId, const QString &login,
                     const QString &displayName);
    // Announces the list as it is now.
    void showMessages();
    // Detaches, closes normally and schedules for deletion.
    void dropSocket(QWebSocket *socket);
    // Whether a reconnect address may receive the session.
    bool acceptsReconnectUrl(const QUrl &url) const;
    QNetworkReply *postHelix(const QString &path, const QJsonObject &body);
    static QJsonObject helixJson(QNetworkReply *reply);
    bool signedIn() const { return m_auth && m_auth->signedIn(); }

    QNetworkAccessManager *m_network = nullptr; // child
    QPointer<TwitchAuth> m_auth;
    QPointer<ActionGate> m_governor;
    QPointer<QWebSocket> m_socket;
    QPointer<QWebSocket> m_reconnectSocket;
    QTimer *m_keepaliveTimer = nullptr; // child
    QTimer *m_shownTimer = nullptr;     // child: runs while the list has news not yet announced
    const QString m_eventSubUrl;
    const QString m_helixBase;
    bool m_connected = false;
    QString m_sessionId;
    int m_keepaliveSeconds = kDefaultKeepaliveSeconds;
    QString m_status;
    QVariantList m_messages;
    int m_unshownMessages = 0; // the newest of m_messages, not yet announced
    int m_skippedMessages = 0;
    QSet<QString> m_eventIds;
    QSet<QString> m_messageIds;
    int m_welcomeTimeoutMs = kWelcomeTimeoutMs;
};
