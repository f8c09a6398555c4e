// Twitch chat over the EventSub WebSocket transport, and sending with Helix.
// Wire reference: https://dev.twitch.tv/docs/eventsub/handling-websocket-events
// and https://dev.twitch.tv/docs/api/reference#send-chat-message
#include "platforms/twitchchat.h"

#include "core/cappedreply.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/platformendpoints.h"
#include "core/replyjson.h"
#include "core/secrets.h"
#include "platforms/chatcontext.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

namespace {

// Status shown before any session and after every teardown through disconnectChat; setStatus
// compares against it, so repeating it emits nothing.
const QString kDisconnected = QStringLiteral("Twitch chat disconnected");
const QString kNotAnswered = QStringLiteral("Twitch EventSub did not answer");
const QString kTimeFormat = QStringLiteral("h:mm:ss AP");
// Object name of the per-socket welcome timer; onWelcome finds that timer by this name among the
// socket's children to stop it.
const char *const kWelcomeDeadline = "welcomeDeadline";
// How long a closed socket may take to say goodbye before it is deleted.
constexpr int kCloseGraceMs = 2000;

// Twitch's own words when it gave any; else what went wrong on the way (a
// redirect is no transfer error: its reason phrase says more).
QString replyMessage(QNetworkReply *reply, const QJsonObject &json)
{
    // Checked first: an oversized body was never parsed, so the JSON is empty and the size itself
    // is the only useful reason.
    if (CappedReplyBody::of(reply)->tooLarge())
        return QStringLiteral("Twitch sent a reply larger than %1 bytes").arg(replyjson::kMaxReplyBytes);
    // Twitch's own "message" field wins over anything the transport reports.
    QString message = outsidetext::status(json.value(QLatin1String("message")).toString());
    if (message.isEmpty())
        message = reply->error() != QNetworkReply::NoError
                      ? reply->errorString()
                      : reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // Last resort when neither Twitch nor Qt gave words, e.g. a bare 302 with no reason phrase
    // becomes "HTTP 302".
    if (message.isEmpty())
        message = QStringLiteral("HTTP %1").arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    return message;
}

} // namespace

TwitchChat::TwitchChat(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_keepaliveTimer(new QTimer(this)),
      m_shownTimer(new QTimer(this)), m_eventSubUrl(endpoints::twitchEventSubUrl()),
      m_helixBase(endpoints::twitchHelixBase()), m_status(kDisconnected)
{
    // Applies to every Helix POST; a stalled request is aborted after 15 s and ends in
    // onSubscribeReply or onSendReply as an error.
    m_network->setTransferTimeout(kTransferTimeoutMs);
    // A request re-sent to wherever a redirect points would carry the token along.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_keepaliveTimer->setSingleShot(true);
    // Placeholder deadline of (10 + 5) * 1000 = 15000 ms; each welcome restarts the timer with the
    // interval from its own session.
    m_keepaliveTimer->setInterval((kDefaultKeepaliveSeconds + 5) * 1000);
    // Every EventSub keepalive, notification or reconnect notice restarts this single-shot timer,
    // so it fires only after a silence longer than the deadline.
    connect(m_keepaliveTimer, &QTimer::timeout, this, &TwitchChat::onKeepaliveExpired);
    m_shownTimer->setObjectName(QStringLiteral("shownTimer"));
    m_shownTimer->setSingleShot(true);
    m_shownTimer->setInterval(kShowEveryMs);
    // Messages gather in the list while this runs; its timeout announces them in one
    // messagesChanged.
    connect(m_shownTimer, &QTimer::timeout, this, &TwitchChat::showMessages);
}

TwitchChat::~TwitchChat()
{
    // Twitch is told the session ended; the sockets outlive this object only
    // as long as their goodbye takes.
    for (QWebSocket *socket : {m_reconnectSocket.data(), m_socket.data()}) {
        if (!socket)
            continue;
        // Without a parent the socket is not destroyed with this object's children, so the
        // scheduled close can still finish.
        socket->setParent(nullptr);
        dropSocket(socket);
    }
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        // Detached before abort: abort emits finished, which would otherwise call onSubscribeReply
        // or onSendReply on an object being destroyed.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

// ---- Links and state -------------------------------------------------------------

void TwitchChat::setAuth(TwitchAuth *auth)
{
    // Also keeps a repeated assignment from emitting wiringChanged.
    if (m_auth == auth)
        return;
    if (m_auth)
        disconnect(m_auth, nullptr, this, nullptr);
    m_auth = auth;
    if (auth)
        connect(auth, &OAuthSignIn::tokenInvalidated, this, &TwitchChat::disconnectChat);
    emit wiringChanged();
}

void TwitchChat::setGovernor(ActionGate *governor)
{
    if (m_governor == governor)
        return;
    m_governor = governor;
    emit wiringChanged();
}

void TwitchChat::setStatus(const QString &text)
{
    // The chat service's texts are quoted in it.
    const QString redacted = outsidetext::status(redactSecrets(text));
    // Compared after redaction, so the stored, logged and announced text never holds the secret.
    if (redacted == m_status)
        return;
    m_status = redacted;
    qCInfo(lcTwitch, "Chat: %s", qPrintable(m_status));
    emit stateChanged();
}

int TwitchChat::keepaliveDeadlineMs() const
{
    return m_keepaliveTimer->interval();
}

// ---- Sessions --------------------------------------------------------------------

void TwitchChat::connectChat()
{
    // A socket still connecting or awaiting a reconnect welcome counts too, so a second click
    // never opens a parallel session.
    if (m_socket || m_reconnectSocket)
        return;
    if (!signedIn()) {
        setStatus(QStringLiteral("Sign in to Twitch before connecting chat"));
        return;
    }
    setStatus(QStringLiteral("Connecting to Twitch EventSub WebSocket..."));
    openSocket(QUrl(m_eventSubUrl), Slot::Current);
}

void TwitchChat::disconnectChat()
{
    m_keepaliveTimer->stop();
    // Captured before the reset, so stateChanged fires only when connected or sessionId actually
    // change; setStatus may emit it as well.
    const bool changed = m_connected || !m_sessionId.isEmpty();
    // The reconnect socket goes first; both pointers are cleared because a dropped socket may live
    // up to kCloseGraceMs and would otherwise still count as open.
    for (QPointer<QWebSocket> *slot : {&m_reconnectSocket, &m_socket}) {
        if (*slot)
            dropSocket(*slot);
        *slot = nullptr;
    }
    m_connected = false;
    m_sessionId.clear();
    setStatus(kDisconnected);
    if (changed)
        emit stateChanged();
}

void TwitchChat::dropSocket(QWebSocket *socket)
{
    // After this, the socket's disconnected signal no longer reaches onSocketClosed, so its close
    // cannot start a second teardown.
    disconnect(socket, nullptr, this, nullptr);
    // A socket still connecting has no close handshake to wait for and is aborted at once.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Deleted once the close handshake is done, so the close frame goes out.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // Whichever comes first, the disconnect or the 2000 ms grace, deletes the socket; the timer
    // uses the socket as its context and does not fire once the socket is gone.
    QTimer::singleShot(kCloseGraceMs, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void TwitchChat::openSocket(const QUrl &url, Slot slot)
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    // A second reconnect notice replaces the pending reconnect socket, which is aborted unheard;
    // the current socket is untouched.
    if (slot == Slot::Reconnect) {
        if (m_reconnectSocket) {
            disconnect(m_reconnectSocket, nullptr, this, nullptr);
            m_reconnectSocket->abort();
            m_reconnectSocket->deleteLater();
        }
        m_reconnectSocket = socket;
    } else {
        // Callers make sure the slot is empty first: connectChat returns while any socket exists,
        // and onKeepaliveExpired calls disconnectChat before opening.
        m_socket = socket;
    }
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { onSocketMessage(socket, text, socket == m_reconnectSocket); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onSocketClosed(socket); });

    // A server that takes the connection and never answers would leave the
    // socket connecting with no signal at all.
    auto *deadline = new QTimer(socket);
    deadline->setObjectName(QLatin1String(kWelcomeDeadline));
    deadline->setSingleShot(true);
    deadline->setInterval(m_welcomeTimeoutMs);
    connect(deadline, &QTimer::timeout, this, [this, socket] { onWelcomeOverdue(socket); });
    deadline->start();

    socket->open(url);
}

void TwitchChat::onSocketMessage(QWebSocket *socket, const QString &text, bool reconnectSlot)
{
    // Text that is not a JSON object yields empty objects and an empty type, matching no branch
    // below.
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject metadata = root.value(QLatin1String("metadata")).toObject();
    const QJsonObject payload = root.value(QLatin1String("payload")).toObject();
    const QString type = metadata.value(QLatin1String("message_type")).toString();
    const QString messageId = metadata.value(QLatin1String("message_id")).toString();

    // Redelivered frames share their metadata message_id; the set is emptied whole once it passes
    // 1000 entries, so deduplication reaches back only to the last emptying.
    if (!messageId.isEmpty()) {
        if (m_eventIds.contains(messageId))
            return; // delivered again
        m_eventIds.insert(messageId);
        if (m_eventIds.size() > kMaxRememberedIds)
            m_eventIds.clear();
    }

    if (type == u"session_welcome") {
        onWelcome(socket, reconnectSlot, payload.value(QLatin1String("session")).toObject());
    } else if (type == u"session_keepalive") {
        // start() without an argument reuses the interval set by the last welcome.
        m_keepaliveTimer->start();
    } else if (type == u"session_reconnect") {
        m_keepaliveTimer->start();
        onReconnectAsked(payload.value(QLatin1String("session")).toObject());
    } else if (type == u"revocation") {
        // Only the status changes; the socket and the connected flag stay as they are.
        const QString status =
            payload.value(QLatin1String("subscription")).toObject().value(QLatin1String("status")).toString();
        setStatus(QStringLiteral("Twitch chat subscription revoked: %1")
                      .arg(status.isEmpty() ? QStringLiteral("revoked") : status));
    } else if (type == u"notification") {
        m_keepaliveTimer->start();
        // Notifications of other subscription types still count as traffic for the keepalive.
        if (metadata.value(QLatin1String("subscription_type")).toString() != u"channel.chat.message")
            return;
        const QJsonObject event = payload.value(QLatin1String("event")).toObject();
        const QString login = event.value(QLatin1String("chatter_user_login")).toString();
        const QJsonValue name = event.value(QLatin1String("chatter_user_name"));
        const QJsonValue chatId = event.value(QLatin1String("message_id"));
        // The chat event's own message_id is preferred, and the display name falls back to the
        // login when it is not a string, so dedup in appendMessage keys on the chat message.
        appendMessage(chatId.isString() ? chatId.toString() : messageId,
                      event.value(QLatin1String("chatter_user_id")).toString(), login,
                      name.isString() ? name.toString() : login,
                      event.value(QLatin1String("message")).toObject().value(QLatin1String("text")).toString(),
                      event.value(QLatin1String("color")).toString(),
                      metadata.value(QLatin1String("message_timestamp")).toString());
    }
}

void TwitchChat::onWelcome(QWebSocket *socket, bool reconnectSlot, const QJsonObject &session)
{
    // The test seam may deliver a message for a null current socket.
    if (!socket)
        return;
    if (QTimer *deadline = socket->findChild<QTimer *>(QLatin1String(kWelcomeDeadline)))
        deadline->stop();
    m_sessionId = session.value(QLatin1String("id")).toString();
    const QJsonValue keepalive = session.value(QLatin1String("keepalive_timeout_seconds"));
    // The keepalive timer gets five seconds of slack; e.g. 10 s gives 15000 ms, and qMax keeps a
    // zero or negative value from giving a deadline under 5000 ms.
    m_keepaliveSeconds = keepalive.isDouble() ? keepalive.toInt() : kDefaultKeepaliveSeconds;
    m_keepaliveTimer->start(qMax(m_keepaliveSeconds + 5, 5) * 1000);

    // Either check suffices: the flag is set when the message arrived, while the identity check
    // covers a socket promoted in between.
    if (reconnectSlot || socket == m_reconnectSocket) {
        // Twitch carries the subscription over to the new connection.
        if (m_socket && m_socket != socket)
            dropSocket(m_socket);
        // No new subscription is made here; the session's subscription carries over, so connected
        // is set directly.
        m_socket = socket;
        m_reconnectSocket = nullptr;
        m_connected = true;
        setStatus(QStringLiteral("Twitch chat live (reconnected)"));
        emit stateChanged();
        return;
    }
    // The new sessionId is announced, but connected stays false until onSubscribeReply sees the
    // subscription accepted.
    emit stateChanged();
    subscribeChatMessages(m_sessionId);
}

void TwitchChat::onReconnectAsked(const QJsonObject &session)
{
    const QString address = session.value(QLatin1String("reconnect_url")).toString();
    if (address.isEmpty())
        return;
    // StrictMode makes a malformed address invalid, and acceptsReconnectUrl then refuses it.
    const QUrl url(address, QUrl::StrictMode);
    if (!acceptsReconnectUrl(url)) {
        // Another host would receive the session and the chat that follows.
        setStatus(QStringLiteral("EventSub reconnect address refused"));
        qCWarning(lcTwitch, "EventSub reconnect address refused");
        return;
    }
    setStatus(QStringLiteral("EventSub switching to reconnect server..."));
    openSocket(url, Slot::Reconnect);
}

bool TwitchChat::acceptsReconnectUrl(const QUrl &url) const
{
    const QUrl home(m_eventSubUrl);
    // Port and path are not compared; only scheme and host, case-insensitively, plus the absence
    // of user info. For example, a user:pass@ prefix or another scheme is refused.
    return url.isValid() && url.userInfo().isEmpty() && url.scheme() == home.scheme() &&
           url.host().compare(home.host(), Qt::CaseInsensitive) == 0;
}

void TwitchChat::onWelcomeOverdue(QWebSocket *socket)
{
    // A reconnect socket that never welcomed is dropped alone, and m_socket keeps serving.
    if (socket == m_reconnectSocket) {
        // The new server never spoke: the current session carries on.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        m_reconnectSocket = nullptr;
        setStatus(kNotAnswered);
        return;
    }
    // A socket already replaced or dropped has nothing left to tear down.
    if (socket != m_socket)
        return;
    // Same teardown as disconnectChat, but with abort, since no handshake is owed to a server that
    // never answered, and with its own status.
    m_keepaliveTimer->stop();
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    m_socket = nullptr;
    m_connected = false;
    m_sessionId.clear();
    setStatus(kNotAnswered);
    emit stateChanged();
}

void TwitchChat::onSocketClosed(QWebSocket *socket)
{
    // A failed reconnect attempt changes no session state; the current socket carries on.
    if (socket == m_reconnectSocket) {
        socket->deleteLater();
        m_reconnectSocket = nullptr;
        return;
    }
    // deleteLater defers the deletion, so closeCode can still be read below.
    socket->deleteLater();
    if (socket != m_socket)
        return;
    m_keepaliveTimer->stop();
    m_socket = nullptr;
    m_connected = false;
    m_sessionId.clear();
    if (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal)
        qCWarning(lcTwitch, "EventSub WebSocket closed (%d)", int(socket->closeCode()));
    setStatus(QStringLiteral("Twitch EventSub WebSocket closed"));
    emit stateChanged();
}

void TwitchChat::onKeepaliveExpired()
{
    // Connected sessions are restarted at the home URL; the new socket subscribes afresh after its
    // welcome, provided the sign-in still holds.
    if (m_connected) {
        setStatus(QStringLiteral("EventSub keepalive expired; reconnecting..."));
        disconnectChat();
        if (signedIn())
            openSocket(QUrl(m_eventSubUrl), Slot::Current);
        return;
    }
    // Welcomed but never subscribed, and Twitch has gone silent: the session is
    // of no use, and connectChat must be able to start a new one.
    if (m_socket && !m_sessionId.isEmpty()) {
        disconnectChat();
        setStatus(kNotAnswered);
    }
}

QNetworkReply *TwitchChat::postHelix(const QString &path, const QJsonObject &body)
{
    QNetworkRequest request(QUrl(m_helixBase + path));
    // m_auth must be non-null here; every caller checks signedIn first. The token is read fresh
    // for each request.
    request.setRawHeader("Authorization", "Bearer " + m_auth->accessToken().toUtf8());
    request.setRawHeader("Client-Id", m_auth->clientId().toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A compressed answer is capped as it inflates, like any other.
    CappedReplyBody::prepare(request);
    // The cap is attached once the reply exists; helixJson and replyMessage then read the body
    // only through CappedReplyBody.
    QNetworkReply *reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    CappedReplyBody::attach(reply, replyjson::kMaxReplyBytes);
    return reply;
}

// The body of a Helix reply, capped and with its texts cut. These answers
// are a few hundred bytes; the cap keeps a hostile one to a short parse.
QJsonObject TwitchChat::helixJson(QNetworkReply *reply)
{
    CappedReplyBody *reader = CappedReplyBody::of(reply);
    // An oversized body yields an empty object, so callers fall back to status and transport
    // errors.
    return reader->tooLarge() ? QJsonObject() : replyjson::parse(reader->body()).document.object();
}

void TwitchChat::subscribeChatMessages(const QString &sessionId)
{
    if (!signedIn() || sessionId.isEmpty())
        return;
    const QString userId = m_auth->userId();
    const QJsonObject body{
        {QStringLiteral("type"), QStringLiteral("channel.chat.message")},
        {QStringLiteral("version"), QStringLiteral("1")},
        {QStringLiteral("condition"),
         QJsonObject{{QStringLiteral("broadcaster_user_id"), userId}, {QStringLiteral("user_id"), userId}}},
        {QStringLiteral("transport"), QJsonObject{{QStringLiteral("method"), QStringLiteral("websocket")},
                                                  {QStringLiteral("session_id"), sessionId}}}};
    QNetworkReply *reply = postHelix(QStringLiteral("/eventsub/subscriptions"), body);
    // The session id is captured so the answer can be matched to the session that asked.
    connect(reply, &QNetworkReply::finished, this, [this, reply, sessionId] { onSubscribeReply(reply, sessionId); });
}

void TwitchChat::onSubscribeReply(QNetworkReply *reply, const QString &sessionId)
{
    reply->deleteLater();
    // Answered after the session ended or another began: it belongs to no
    // session of ours, and `connected` must never outlive its socket.
    if (!m_socket || sessionId != m_sessionId)
        return;
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject json = helixJson(reply);
    // Both 200 and 202 count as accepted. On failure the socket stays open but unconnected, and
    // onKeepaliveExpired's second branch ends it once Twitch goes silent.
    if (reply->error() == QNetworkReply::NoError && (httpStatus == 200 || httpStatus == 202)) {
        m_connected = true;
        setStatus(QStringLiteral("Twitch chat live (#%1)").arg(m_auth ? m_auth->login() : QString()));
        emit stateChanged();
        return;
    }
    setStatus(QStringLiteral("EventSub subscription failed: %1").arg(replyMessage(reply, json)));
}

// ---- Messages --------------------------------------------------------------------

void TwitchChat::appendMessage(const QString &id, const QString &userId, const QString &login, const QString &user,
                               const QString &text, const QString &color, const QString &timestamp)
{
    // A separate set from the EventSub frame ids. The locally appended copy of a sent message keys
    // on the Helix message_id, so an echo carrying that same id is listed only once.
    if (!id.isEmpty()) {
        if (m_messageIds.contains(id))
            return;
        m_messageIds.insert(id);
        if (m_messageIds.size() > kMaxRememberedIds)
            m_messageIds.clear();
    }
    QString time;
    if (timestamp.isEmpty()) {
        // A locally sent message has no timestamp and gets the current local time, e.g. "3:07:09
        // PM" in the C locale.
        time = QLocale::c().toString(QDateTime::currentDateTime(), kTimeFormat);
    } else {
        const QDateTime parsed = QDateTime::fromString(timestamp, Qt::ISODateWithMs);
        // A timestamp that does not parse as ISO with milliseconds is shown exactly as received.
        time = parsed.isValid() ? QLocale::c().toString(parsed.toLocalTime(), kTimeFormat) : timestamp;
    }
    // Redacted before it is cut: a secret across the cut would show its first part.
    m_messages.append(QVariantMap{{QStringLiteral("id"), id},
                                  {QStringLiteral("userId"), userId},
                                  {QStringLiteral("login"), outsidetext::line(login)},
                                  {QStringLiteral("user"), outsidetext::line(user.isEmpty() ? login : user)},
                                  {QStringLiteral("text"), leftWhole(redactSecrets(text), kMaxTextChars)},
                                  {QStringLiteral("color"), color.isEmpty() ? kNoColour : color},
                                  {QStringLiteral("timestamp"), outsidetext::line(time)}});
    ++m_unshownMessages;
    while (m_messages.size() > kMaxMessages) {
        // The oldest is one the list never showed: the burst outran it.
        if (m_unshownMessages >= m_messages.size()) {
            --m_unshownMessages;
            ++m_skippedMessages;
        }
        m_messages.removeFirst();
    }
    // The window converts and compares the whole list on every change: a
    // flood announced message by message would hold the GUI thread (and the
    // privacy rule's tick with it) for as long as it lasts.
    if (!m_shownTimer->isActive())
        m_shownTimer->start();
}

void TwitchChat::showMessages()
{
    // Stopped as well, since clearMessages calls this directly while the timer may be running.
    m_shownTimer->stop();
    m_unshownMessages = 0;
    emit messagesChanged();
}

void TwitchChat::clearMessages()
{
    m_messages.clear();
    // Event ids are forgotten too, so an event redelivered after a clear is listed again.
    m_eventIds.clear();
    m_messageIds.clear();
    m_skippedMessages = 0;
    showMessages();
}

QJsonObject TwitchChat::chatContextForAi(int count) const
{
    return buildChatContext(m_messages, count);
}

void TwitchChat::sendOperatorMessage(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    // With a governor, nothing is sent here; the governor decides and later calls sendChatMessage
    // itself.
    if (m_governor)
        m_governor->operatorAction(QStringLiteral("SendTwitchChat"), 0, trimmed);
    else
        sendChatMessage(trimmed);
}

void TwitchChat::sendChatMessage(const QString &input)
{
    // Trimmed again after the cut, since cutting can leave trailing whitespace.
    const QString text = leftWhole(input.trimmed(), kMaxTextChars).trimmed();
    if (text.isEmpty())
        return;
    // A text that redaction would change holds something redactSecrets recognises; this check runs
    // before the sign-in check.
    if (redactSecrets(text) != text) {
        // Once posted it is public, and the approval list showed it redacted.
        const QString refusal = QStringLiteral("Cannot send Twitch chat: the message contains a secret");
        setStatus(refusal);
        emit sendFailed(refusal);
        return;
    }
    if (!signedIn()) {
        const QString refusal = QStringLiteral("Cannot send Twitch chat: not signed in");
        setStatus(refusal);
        emit sendFailed(refusal);
        return;
    }
    const QString userId = m_auth->userId();
    QNetworkReply *reply = postHelix(QStringLiteral("/chat/messages"), {{QStringLiteral("broadcaster_id"), userId},
                                                                        {QStringLiteral("sender_id"), userId},
                                                                        {QStringLiteral("message"), text}});
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, text, userId, login = m_auth->login(), displayName = m_auth->displayName()] {
                onSendReply(reply, text, userId, login, displayName);
            });
}

void TwitchChat::onSendReply(QNetworkReply *reply, const QString &text, const QString &userId, const QString &login,
                             const QString &displayName)
{
    reply->deleteLater();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject json = helixJson(reply);
    // Only 200 counts as success for a send; a 202 or a redirect is reported through replyMessage.
    if (reply->error() != QNetworkReply::NoError || httpStatus != 200) {
        const QString reason = replyMessage(reply, json);
        setStatus(QStringLiteral("Send chat failed: %1").arg(reason));
        emit sendFailed(redactSecrets(reason));
        return;
    }
    const QJsonObject sent = json.value(QLatin1String("data")).toArray().first().toObject();
    // A missing is_sent counts as sent; only an explicit false reaches the drop reason.
    if (sent.value(QLatin1String("is_sent")).toBool(true)) {
        const QString messageId = sent.value(QLatin1String("message_id")).toString();
        // Empty colour and timestamp make appendMessage use kNoColour and the current time.
        appendMessage(messageId, userId, login, displayName.isEmpty() ? login : displayName, text, {}, {});
        emit messageSent(messageId, text);
        return;
    }
    QString reason = sent.value(QLatin1String("drop_reason")).toObject().value(QLatin1String("message")).toString();
    if (reason.isEmpty())
        reason = QStringLiteral("message dropped by Twitch");
    setStatus(QStringLiteral("Chat message dropped: %1").arg(reason));
    // The status goes through setStatus's own redaction; the signal's reason is redacted here
    // separately.
    emit sendFailed(redactSecrets(reason));
}
