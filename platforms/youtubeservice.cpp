// The YouTube service's request routine and reply handling, its wiring, and
// the broadcast list, selection, preparation and ingest hand-off. Health and
// chat are in youtubeservicechat.cpp, the governed actions in
// youtubeserviceactions.cpp.
#include "platforms/youtubeservice.h"

#include "core/cappedreply.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/platformendpoints.h"
#include "core/replyjson.h"
#include "core/secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The parts asked for on every broadcast list, selection, creation and binding, so broadcastToMap
// always gets the snippet, status and contentDetails it reads.
const QString kBroadcastParts = QStringLiteral("id,snippet,status,contentDetails");
const QString kSignedOut = QStringLiteral("Connect YouTube to manage broadcasts");
// Shown when sendRequest refuses to send because no sign-in is linked or the sign-in reports it is
// not ready yet.
const QString kNotReady = QStringLiteral("Connect YouTube or wait for the Google session refresh, then retry");
const QString kQuotaPaused = QStringLiteral("YouTube quota/rate limit reached; automatic requests paused");
// YouTube's own error message is cut to this many characters before it goes into the status line.
constexpr int kMaxErrorMessageChars = 250;

// True for HTTP 429, for any reason containing "quota" in any letter case, or for exactly
// "rateLimitExceeded". For example, 403 with reason "quotaExceeded" counts, while 403 with
// "forbidden" does not.
bool isQuotaFailure(int httpStatus, const QString &reason)
{
    return httpStatus == 429 || reason.contains(QLatin1String("quota"), Qt::CaseInsensitive) ||
           reason == u"rateLimitExceeded";
}

} // namespace

// The manager and both timers are children of this object, so they go with it; the status starts
// at the signed-out line until a sign-in is followed.
YouTubeService::YouTubeService(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_healthTimer(new QTimer(this)),
      m_chatTimer(new QTimer(this)), m_apiBase(endpoints::youTubeApiBase()), m_status(kSignedOut)
{
    // This timeout covers every request sent through m_network; the test hook below replaces it.
    m_network->setTransferTimeout(kTransferTimeoutMs);
    // A request re-sent to wherever a redirect points would carry the bearer
    // token along; a redirect is an answer, nothing more.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_healthTimer->setObjectName(QStringLiteral("healthTimer"));
    // Repeats every kHealthIntervalMs once started. It is started only when an ingest has been
    // handed off, and stopped by a reset, a cleared selection or a quota pause.
    m_healthTimer->setInterval(kHealthIntervalMs);
    connect(m_healthTimer, &QTimer::timeout, this, &YouTubeService::refreshHealth);
    m_chatTimer->setObjectName(QStringLiteral("chatTimer"));
    // Fires once per start, so chat is polled again only when something starts the timer anew.
    m_chatTimer->setSingleShot(true);
    // A coarse timer may fire a little early; the floor between polls is firm.
    m_chatTimer->setTimerType(Qt::PreciseTimer);
    connect(m_chatTimer, &QTimer::timeout, this, &YouTubeService::pollChat);
}

// Disconnecting before abort keeps anything the aborted reply emits from reaching handleReply.
YouTubeService::~YouTubeService()
{
    // Replies still under way must not reach a half-destroyed object.
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

// Applies only to requests sent after the call.
void YouTubeService::setTransferTimeoutMsForTesting(int ms)
{
    m_network->setTransferTimeout(ms);
}

// ---- Wiring -----------------------------------------------------------------

void YouTubeService::setAuth(YouTubeAuth *auth)
{
    // Linking the same sign-in again changes nothing, so the broadcast state survives.
    if (auth == m_auth)
        return;
    // The old sign-in's signals are cut before the reset, so a late authChanged from it cannot
    // touch the new state.
    for (const QMetaObject::Connection &connection : std::as_const(m_authConnections))
        disconnect(connection);
    m_authConnections.clear();
    // Bumps both generations, so replies to requests made under the previous sign-in are dropped
    // in finishReply.
    resetState();
    m_auth = auth;
    if (auth) {
        m_authConnections << connect(auth, &OAuthSignIn::authChanged, this, &YouTubeService::followSignIn);
        // Losing the sign-in object clears everything, just as a sign-out would.
        m_authConnections << connect(auth, &QObject::destroyed, this, [this] { resetState(); });
        if (auth->signedIn())
            followSignIn(); // a sign-in loaded before the link counts too
    }
    emit wiringChanged();
}

// Signed out means a full reset. Signed in leaves any selection and list in place and only clears
// the untouched signed-out line.
void YouTubeService::followSignIn()
{
    if (!m_auth || !m_auth->signedIn()) {
        resetState();
    } else if (m_status == kSignedOut) {
        // Signed in, nothing asked yet: the sign-in's own line ("Connected
        // to …") is the tab's one message; "connect" under it would say the
        // opposite.
        setStatus(QString());
    }
    emit changed();
}

// Unlike setAuth, swapping the governor or publisher resets nothing.
void YouTubeService::setGovernor(ActionGate *governor)
{
    m_governor = governor;
    emit wiringChanged();
}

void YouTubeService::setPublisher(YouTubePublish *publisher)
{
    m_publisher = publisher;
    emit wiringChanged();
}

// Both generation counters go up first, so every reply still in flight is ignored when it lands.
// The publisher is stopped before its target fields are cleared. The status always ends on the
// signed-out line, which followSignIn clears again while signed in.
void YouTubeService::resetState()
{
    ++m_signInGeneration;
    ++m_selectionGeneration;
    m_healthTimer->stop();
    stopChat();
    emit changed();
    if (m_publisher)
        m_publisher->stop();
    m_broadcastId.clear();
    m_streamId.clear();
    m_liveChatId.clear();
    m_ingestReady = false;
    m_preparing = false;
    m_broadcast.clear();
    m_broadcasts.clear();
    m_health.clear();
    m_messages.clear();
    m_seenMessageIds.clear();
    emit changed();
    setStatus(kSignedOut);
    emit changed();
}

// Secrets are redacted before the outside-text filter runs. The log gets a line only when the text
// changes and is not empty. An empty text is still stored. No signal is sent; callers emit changed
// themselves.
void YouTubeService::setStatus(const QString &text)
{
    // YouTube's own texts (an error message, a stream's status) are quoted in it.
    const QString redacted = outsidetext::status(redactSecrets(text));
    if (redacted != m_status && !redacted.isEmpty())
        qCInfo(lcYouTube, "YouTube: %s", qUtf8Printable(redacted));
    m_status = redacted;
}

// ---- Requests ---------------------------------------------------------------

bool YouTubeService::sendRequest(const QByteArray &method, const QString &path, const Query &query,
                                 const QJsonObject &body, const QString &label, Callback callback)
{
    // readyForRequest may start a token refresh itself. A refused send also ends any preparation,
    // so a prepare chain whose next step cannot go out stops here.
    if (!m_auth || !m_auth->readyForRequest()) {
        m_preparing = false;
        setStatus(kNotReady);
        emit changed();
        return false;
    }
    QUrl url(m_apiBase + path);
    QUrlQuery urlQuery;
    // Each value is percent-encoded first, so an '&' or '=' inside a value, e.g. "a&b" sent as
    // "a%26b", cannot split into another query item.
    for (const auto &[name, value] : query)
        urlQuery.addQueryItem(name, QString::fromUtf8(QUrl::toPercentEncoding(value)));
    url.setQuery(urlQuery);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_auth->accessToken().toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A compressed answer is capped as it inflates, like any other.
    CappedReplyBody::prepare(request);
    // An empty body object sends no bytes. Any other body goes as compact JSON.
    const QByteArray data = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);

    // post and put always send a Content-Length, which Google requires even
    // for an empty body.
    QNetworkReply *reply = method == "GET"    ? m_network->get(request)
                           : method == "POST" ? m_network->post(request, data)
                           : method == "PUT"  ? m_network->put(request, data)
                                              : m_network->sendCustomRequest(request, method, data);
    // The cap is attached before the reply can finish; handleReply finds it again through
    // CappedReplyBody::of.
    CappedReplyBody::attach(reply, replyjson::kMaxReplyBytes);
    // Decremented only in finishReply, after parsing, so a request counts as pending until its
    // callback has run.
    ++m_pendingRequests;
    emit changed();
    // The generations at send time travel with the reply; finishReply compares them with the
    // current ones to tell stale answers apart.
    const quint64 signIn = m_signInGeneration;
    const quint64 selection = m_selectionGeneration;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, signIn, selection, label, callback = std::move(callback)] {
                handleReply(reply, signIn, selection, label, callback);
            });
    return true;
}

void YouTubeService::handleReply(QNetworkReply *reply, quint64 signInGeneration, quint64 selectionGeneration,
                                 const QString &label, const Callback &callback)
{
    // The reply is deleted only after control returns to the event loop, so its attributes and
    // body can still be read below.
    reply->deleteLater();
    CappedReplyBody *reader = CappedReplyBody::of(reply);
    ReplyFacts facts;
    // 0 when no HTTP response arrived at all, e.g. after a timeout.
    facts.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    facts.transferOk = reply->error() == QNetworkReply::NoError;
    facts.tooLarge = reader->tooLarge();
    facts.errorText = reply->errorString();
    // The start of a body that was cut says nothing.
    const QByteArray bytes = facts.tooLarge ? QByteArray() : reader->body();
    // An empty body can still succeed, e.g. a 204 answer; finishReply then passes an empty object
    // to the callback.
    facts.empty = bytes.isEmpty();
    // Still busy while a large body is parsed on a pool thread.
    replyjson::parseThen(
        bytes, this,
        [this, facts, signInGeneration, selectionGeneration, label, callback](const replyjson::Parsed &parsed) {
            finishReply(facts, parsed, signInGeneration, selectionGeneration, label, callback);
        });
}

void YouTubeService::finishReply(const ReplyFacts &facts, const replyjson::Parsed &parsed, quint64 signInGeneration,
                                 quint64 selectionGeneration, const QString &label, const Callback &callback)
{
    --m_pendingRequests;
    // A stale answer only lowers the pending count. Its callback is skipped and no status is set.
    // Example: selecting A and then B bumps the selection generation, so A's late answer is
    // dropped.
    if (signInGeneration != m_signInGeneration || selectionGeneration != m_selectionGeneration) {
        emit changed();
        return;
    }

    const QJsonDocument &document = parsed.document;
    const int httpStatus = facts.httpStatus;
    // The body must be empty or a complete JSON object. A top-level array or a parse error fails
    // even with status 200.
    const bool bodyOk = !facts.tooLarge && !parsed.membersCut &&
                        (facts.empty || (parsed.error.error == QJsonParseError::NoError && document.isObject()));
    // The callback runs before changed is emitted, so whatever it stores is visible to listeners.
    // It may also send the next request of a chain.
    if (facts.transferOk && httpStatus >= 200 && httpStatus <= 299 && bodyOk) {
        callback(document.object());
        emit changed();
        emit actionFinished(label, true);
        return;
    }

    // Any failure ends a preparation in progress.
    m_preparing = false;
    const QJsonObject error = document.object().value(QLatin1String("error")).toObject();
    // The reason comes from the first entry of error.errors; when that is missing it is empty and
    // only the status code can mark a quota failure.
    const QString reason =
        error.value(QLatin1String("errors")).toArray().at(0).toObject().value(QLatin1String("reason")).toString();
    QString message = error.value(QLatin1String("message")).toString();
    // Precedence: oversize, then too many members, then YouTube's message, then Qt's transport
    // error text.
    if (facts.tooLarge)
        message = QStringLiteral("YouTube sent a reply larger than %1 bytes").arg(replyjson::kMaxReplyBytes);
    else if (parsed.membersCut)
        message = QStringLiteral("YouTube sent a reply with an object of more than %1 members")
                      .arg(replyjson::kMaxObjectMembers);
    else if (message.isEmpty())
        message = facts.errorText;
    message = message.left(kMaxErrorMessageChars);
    // A refused token asks the sign-in for a refresh. The request itself is not retried; the
    // operator sends it again.
    if (httpStatus == 401) {
        if (m_auth)
            m_auth->refreshNow();
        message = QStringLiteral("Google session expired; refreshing. Retry after reconnect.");
    }
    // Checked after the 401 branch, so the quota line replaces any message set above.
    if (isQuotaFailure(httpStatus, reason)) {
        // The whole pause: nothing automatic runs again until the operator
        // prepares, selects or connects the chat. Their own requests go on.
        message = kQuotaPaused;
        m_healthTimer->stop();
        stopChat();
    }
    // A failed chat poll stops polling even when no quota limit was hit.
    if (label == u"Chat")
        stopChat();
    // For example "Broadcasts failed (403): …", or "failed (0): " followed by Qt's error text when
    // no HTTP answer came.
    setStatus(label + QStringLiteral(" failed (%1): ").arg(httpStatus) + message);
    emit changed();
    emit actionFinished(label, false);
}

// ---- Broadcasts -------------------------------------------------------------

void YouTubeService::refresh()
{
    // Skipped entirely while busy; no status is set.
    if (busy())
        return;
    sendRequest("GET", QStringLiteral("/liveBroadcasts"),
                {{QStringLiteral("part"), kBroadcastParts},
                 {QStringLiteral("mine"), QStringLiteral("true")},
                 {QStringLiteral("maxResults"), QString::number(kBroadcastPageSize)}},
                {}, QStringLiteral("Broadcasts"), [this](const QJsonObject &answer) {
                    // The list is replaced only on success; a failed load keeps the previous list.
                    m_broadcasts.clear();
                    const QJsonArray items = answer.value(QLatin1String("items")).toArray();
                    // The one page asked for; a longer answer is no page of it.
                    for (qsizetype i = 0; i < items.size() && i < kBroadcastPageSize; ++i)
                        m_broadcasts.append(broadcastToMap(items.at(i).toObject()));
                    setStatus(QStringLiteral("Loaded %1 broadcasts (latest page)").arg(m_broadcasts.size()));
                    emit changed();
                });
}

void YouTubeService::selectBroadcast(const QString &id)
{
    // Switching is refused while requests are pending or the publisher is sending.
    if (busy() || (m_publisher && m_publisher->publishing())) {
        setStatus(QStringLiteral("Stop sending before switching broadcasts"));
        emit changed();
        return;
    }
    // The whole id must match: "$" would also match before a final line break.
    static const QRegularExpression kId(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}")));
    // An id that fails the pattern is ignored silently: no status, no state change.
    if (!kId.match(id).hasMatch())
        return;

    // Answers to an earlier selection or preparation are dropped from here on.
    ++m_selectionGeneration;
    stopChat();
    m_messages.clear();
    m_seenMessageIds.clear();
    emit changed();
    // The old broadcast map and chat id stay until the answer replaces them;
    // the health timer finds no stream meanwhile and does nothing.
    m_ingestReady = false;
    m_broadcastId.clear();
    m_streamId.clear();
    m_health.clear();
    // The publisher loses its old target at once, so nothing can be sent to the previous
    // broadcast's ingest.
    if (m_publisher)
        m_publisher->clearTarget();

    sendRequest(
        "GET", QStringLiteral("/liveBroadcasts"),
        {{QStringLiteral("part"), kBroadcastParts}, {QStringLiteral("id"), id}}, {}, QStringLiteral("Select broadcast"),
        [this](const QJsonObject &answer) {
            // No items yields an empty object, which the check below rejects.
            const QJsonObject item = answer.value(QLatin1String("items")).toArray().at(0).toObject();
            const QJsonObject snippet = item.value(QLatin1String("snippet")).toObject();
            // The broadcast's channelId must equal the sign-in's userId, the connected channel id.
            if (item.isEmpty() || !m_auth || snippet.value(QLatin1String("channelId")).toString() != m_auth->userId()) {
                setStatus(QStringLiteral("Broadcast does not belong to the connected channel"));
                emit changed();
                return;
            }
            // Fields are stored only after the ownership check. A missing liveChatId leaves the
            // chat id empty.
            m_broadcastId = item.value(QLatin1String("id")).toString();
            m_broadcast = broadcastToMap(item);
            m_liveChatId = snippet.value(QLatin1String("liveChatId")).toString();
            m_streamId =
                item.value(QLatin1String("contentDetails")).toObject().value(QLatin1String("boundStreamId")).toString();
            loadStream();
        });
}

// Unlike selectBroadcast, this also drops the broadcast map and chat id and stops the health
// timer.
void YouTubeService::clearSelection()
{
    if (busy() || (m_publisher && m_publisher->publishing())) {
        setStatus(QStringLiteral("Stop sending and wait for pending requests first"));
        emit changed();
        return;
    }
    ++m_selectionGeneration;
    stopChat();
    m_messages.clear();
    m_seenMessageIds.clear();
    emit changed();
    m_healthTimer->stop();
    m_broadcastId.clear();
    m_streamId.clear();
    m_liveChatId.clear();
    m_ingestReady = false;
    m_broadcast.clear();
    m_health.clear();
    if (m_publisher)
        m_publisher->clearTarget();
    setStatus(QStringLiteral("Ready to prepare another draft; existing broadcasts remain in YouTube Studio"));
    emit changed();
}

// The chain runs: create broadcast, create stream, bind, then loadStream and handOffIngest.
void YouTubeService::prepare(const QJsonObject &args)
{
    if (m_publisher && m_publisher->publishing()) {
        setStatus(QStringLiteral("Stop sending before preparing another broadcast"));
        emit changed();
        return;
    }
    // Refused while a broadcast is selected, so a second draft is never started on top of one.
    if (!m_broadcastId.isEmpty()) {
        setStatus(QStringLiteral("A broadcast is already selected. Refresh and select it, or disconnect to prepare "
                                 "another; incomplete drafts remain in YouTube Studio."));
        emit changed();
        return;
    }
    // Replies to an earlier selection are dropped from here on.
    ++m_selectionGeneration;
    m_preparing = true;
    // Each step starts the next from its callback; a failed step ends the
    // chain in handleReply, and what YouTube already created stays there.
    auto bound = [this](const QJsonObject &answer) {
        // The bind answer is the broadcast resource, which replaces the map stored at creation.
        m_broadcast = broadcastToMap(answer);
        loadStream();
    };
    auto streamCreated = [this, bound](const QJsonObject &answer) {
        // An empty stream id ends the chain before binding.
        m_streamId = answer.value(QLatin1String("id")).toString();
        if (m_streamId.isEmpty()) {
            m_preparing = false;
            setStatus(QStringLiteral("YouTube returned no stream ID; draft broadcast remains in Studio"));
            emit changed();
            return;
        }
        sendRequest("POST", QStringLiteral("/liveBroadcasts/bind"),
                    {{QStringLiteral("part"), kBroadcastParts},
                     {QStringLiteral("id"), m_broadcastId},
                     {QStringLiteral("streamId"), m_streamId}},
                    {}, QStringLiteral("Bind stream"), bound);
    };
    auto broadcastCreated = [this, args, streamCreated](const QJsonObject &answer) {
        // The map and chat id are stored before the id is checked, so they remain even when it
        // turns out empty.
        m_broadcastId = answer.value(QLatin1String("id")).toString();
        m_broadcast = broadcastToMap(answer);
        m_liveChatId = answer.value(QLatin1String("snippet")).toObject().value(QLatin1String("liveChatId")).toString();
        if (m_broadcastId.isEmpty()) {
            m_preparing = false;
            setStatus(QStringLiteral("YouTube returned no broadcast ID"));
            emit changed();
            return;
        }
        sendRequest(
            "POST", QStringLiteral("/liveStreams"), {{QStringLiteral("part"), QStringLiteral("id,snippet,cdn,status")}},
            streamBody(args.value(QLatin1String("title")).toString()), QStringLiteral("Create stream"), streamCreated);
    };
    // If this first send is refused, sendRequest has already reset m_preparing and set the status.
    sendRequest("POST", QStringLiteral("/liveBroadcasts"), {{QStringLiteral("part"), kBroadcastParts}},
                broadcastBody(args), QStringLiteral("Create broadcast"), broadcastCreated);
}

void YouTubeService::loadStream()
{
    // With no bound stream the status explains it and nothing is sent.
    if (m_streamId.isEmpty()) {
        setStatus(QStringLiteral("Selected broadcast has no bound stream; use YouTube Studio to bind one"));
        emit changed();
        return;
    }
    sendRequest("GET", QStringLiteral("/liveStreams"),
                {{QStringLiteral("part"), QStringLiteral("id,cdn,status")}, {QStringLiteral("id"), m_streamId}}, {},
                QStringLiteral("Load stream"), [this](const QJsonObject &answer) { handOffIngest(answer); });
}

void YouTubeService::handOffIngest(const QJsonObject &answer)
{
    // Only the first stream item is read. A missing item gives an empty address and name.
    const QJsonObject stream = answer.value(QLatin1String("items")).toArray().at(0).toObject();
    const QJsonObject ingestion =
        stream.value(QLatin1String("cdn")).toObject().value(QLatin1String("ingestionInfo")).toObject();
    const QString address = ingestion.value(QLatin1String("rtmpsIngestionAddress")).toString();
    const QString name = ingestion.value(QLatin1String("streamName")).toString();
    // Before anything else uses it: no status, log line or audit text may
    // ever show the stream name.
    registerSecret(name);
    // False without a publisher, or when the publisher refuses the address and name.
    m_ingestReady = m_publisher && m_publisher->setTarget(address, name);
    m_health = healthOf(stream.value(QLatin1String("status")).toObject());
    setStatus(m_ingestReady ? QStringLiteral("Stream prepared. Start sending when ready; public go-live is separate.")
                            : QStringLiteral("No supported RTMPS ingest returned by YouTube"));
    emit changed();
    // Health polling starts only with a usable ingest.
    if (m_ingestReady)
        m_healthTimer->start();
    // Cleared last, after the status and timer are in place.
    m_preparing = false;
}

// ---- Bodies and maps --------------------------------------------------------

QJsonObject YouTubeService::broadcastBody(const QJsonObject &args)
{
    // The title is trimmed. The description is sent as given, and scheduledStartTime, privacy and
    // madeForKids go as the JSON values passed in. Auto start and stop are off, and the monitor
    // stream is on with no delay.
    return {{"snippet", QJsonObject{{"title", args.value(QLatin1String("title")).toString().trimmed()},
                                    {"description", args.value(QLatin1String("description")).toString()},
                                    {"scheduledStartTime", args.value(QLatin1String("scheduledStartTime"))}}},
            {"status", QJsonObject{{"privacyStatus", args.value(QLatin1String("privacy"))},
                                   {"selfDeclaredMadeForKids", args.value(QLatin1String("madeForKids"))}}},
            {"contentDetails", QJsonObject{{"enableAutoStart", false},
                                           {"enableAutoStop", false},
                                           {"monitorStream", QJsonObject{{"enableMonitorStream", true},
                                                                         {"broadcastStreamDelayMs", 0}}}}}};
}

QJsonObject YouTubeService::streamBody(const QString &title)
{
    // Asks for an RTMP ingest with variable resolution and frame rate.
    return {{"snippet", QJsonObject{{"title", title}}},
            {"cdn", QJsonObject{{"ingestionType", "rtmp"}, {"resolution", "variable"}, {"frameRate", "variable"}}}};
}

QVariantMap YouTubeService::healthOf(const QJsonObject &status)
{
    // Only streamStatus is copied from the top level, as scalar members.
    QVariantMap health = replyjson::scalarMembers(status, {QLatin1String("streamStatus")});
    const QJsonObject healthStatus = status.value(QLatin1String("healthStatus")).toObject();
    // Without healthStatus the map holds streamStatus alone.
    if (healthStatus.isEmpty())
        return health;
    QVariantMap shown = replyjson::scalarMembers(healthStatus, {QLatin1String("status")});
    // At most kMaxConfigurationIssues issues are kept, each with only its reason and description.
    shown.insert(QStringLiteral("configurationIssues"),
                 replyjson::scalarMembersOfEach(healthStatus.value(QLatin1String("configurationIssues")),
                                                {QLatin1String("reason"), QLatin1String("description")},
                                                kMaxConfigurationIssues));
    health.insert(QStringLiteral("healthStatus"), shown);
    return health;
}

QVariantMap YouTubeService::broadcastToMap(const QJsonObject &resource)
{
    const QJsonObject snippet = resource.value(QLatin1String("snippet")).toObject();
    const QJsonObject status = resource.value(QLatin1String("status")).toObject();
    // A missing enableMonitorStream counts as enabled.
    const QJsonValue monitor = resource.value(QLatin1String("contentDetails"))
                                   .toObject()
                                   .value(QLatin1String("monitorStream"))
                                   .toObject()
                                   .value(QLatin1String("enableMonitorStream"));
    const QString id = resource.value(QLatin1String("id")).toString();
    QUrl watch(kWatchUrl);
    // The id is percent-encoded into the v query item of the watch link.
    watch.setQuery(QUrlQuery{{QStringLiteral("v"), QString::fromUtf8(QUrl::toPercentEncoding(id))}});
    // Only the title goes through outsidetext::line; the description and the status fields are
    // copied unchanged.
    return {{QStringLiteral("id"), id},
            {QStringLiteral("title"), outsidetext::line(snippet.value(QLatin1String("title")).toString())},
            {QStringLiteral("description"), snippet.value(QLatin1String("description")).toString()},
            {QStringLiteral("scheduledStartTime"), snippet.value(QLatin1String("scheduledStartTime")).toString()},
            {QStringLiteral("lifeCycleStatus"), status.value(QLatin1String("lifeCycleStatus")).toString()},
            {QStringLiteral("privacyStatus"), status.value(QLatin1String("privacyStatus")).toString()},
            {QStringLiteral("monitorEnabled"), monitor.isUndefined() ? true : monitor.toBool()},
            {QStringLiteral("watchUrl"), watch.toString(QUrl::FullyEncoded)}};
}
