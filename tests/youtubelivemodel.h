/*
 * An in-memory model of one channel's live broadcasts, streams and chat messages, each kept as a
 * JSON object shaped like the API's resource and changed in place. insertBroadcast gives each
 * broadcast its own empty chat; bind and transition then move its lifeCycleStatus, and transition
 * also needs the bound stream to be "active", which only setStreamActive sets. Update, bind and
 * transition refuse with 404 any broadcast whose snippet channelId differs from channelId, while
 * broadcasts(ids) and broadcast(id) return any channel's. Chat messages are appended per chat id
 * and read in pages whose position travels in a token made by pageToken and read back by
 * positionOf.
 */
#pragma once

// The live side of one YouTube channel, in memory, for the Google stand-in:
// broadcasts, streams and live chats as the YouTube Data API v3 keeps them,
// changed by insert, update, bind and transition as YouTube changes them,
// and read back as the API's resources (liveBroadcast, liveStream,
// liveChatMessage). No HTTP here: GoogleStandIn serves it.

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class YouTubeLiveModel
{
public:
    // A refusal in the API's terms: HTTP status, reason, message.
    struct Refusal
    {
        int status = 400;
        QString reason;
        QString message;
    };
    // value set means success. ok() leaves refusal at its defaults (400, empty reason), so callers
    // must test value, never the refusal, to tell success from failure.
    template <typename T> struct Result
    {
        std::optional<T> value;
        Refusal refusal;
        static Result ok(const T &v) { return {v, {}}; }
        static Result fail(int status, const QString &reason, const QString &message)
        {
            return {std::nullopt, {status, reason, message}};
        }
    };

    // The channel the caller acts as: broadcast ownership checks compare against it, new streams
    // are stamped with it, and a chat author with this id is marked as chat owner.
    QString channelId;
    QString ownerName = QStringLiteral("Tavrel Test Channel");
    // What a new stream's ingestion info names as its RTMPS address.
    QString rtmpsIngestionAddress = QStringLiteral("rtmps://a.rtmps.youtube.com/live2");
    // pollingIntervalMillis of every chat page; none leaves the member out.
    std::optional<int> pollingIntervalMillis = 5000;

    // ---- Broadcasts -------------------------------------------------------

    QJsonObject insertBroadcast(const QJsonObject &body, const QString &owner)
    {
        // Members missing from the body take defaults: empty strings for texts, monitor stream on,
        // not made for kids, auto start and stop off. The owner goes into snippet.channelId, so a
        // broadcast may belong to a channel other than channelId.
        const QJsonObject snippet = body.value("snippet").toObject();
        const QJsonObject status = body.value("status").toObject();
        const QJsonObject details = body.value("contentDetails").toObject();
        const QJsonObject monitor = details.value("monitorStream").toObject();
        const QString id = randomId(11);
        const QString chatId = QStringLiteral("KicKGFVD") + randomId(40);
        // The monitor setting chosen here later decides which transitions are allowed: on needs
        // ready to testing to live, off allows ready to live.
        const bool monitorOn = monitor.value("enableMonitorStream").toBool(true);
        const bool kids = status.value("selfDeclaredMadeForKids").toBool(false);
        QJsonObject broadcast{
            {"kind", "youtube#liveBroadcast"},
            {"etag", randomId(27)},
            {"id", id},
            {"snippet", QJsonObject{{"publishedAt", nowText()},
                                    {"channelId", owner},
                                    {"title", snippet.value("title").toString()},
                                    {"description", snippet.value("description").toString()},
                                    {"thumbnails", QJsonObject{}},
                                    {"scheduledStartTime", snippet.value("scheduledStartTime").toString()},
                                    {"isDefaultBroadcast", false},
                                    {"liveChatId", chatId}}},
            {"status", QJsonObject{{"lifeCycleStatus", "created"},
                                   {"privacyStatus", status.value("privacyStatus").toString()},
                                   {"recordingStatus", "notRecording"},
                                   {"madeForKids", kids},
                                   {"selfDeclaredMadeForKids", kids}}},
            {"contentDetails",
             QJsonObject{{"monitorStream",
                          QJsonObject{{"enableMonitorStream", monitorOn},
                                      {"broadcastStreamDelayMs", monitor.value("broadcastStreamDelayMs").toInt(0)},
                                      {"embedHtml", monitorOn ? QStringLiteral("<iframe></iframe>") : QString()}}},
                         {"enableEmbed", true},
                         {"enableDvr", true},
                         {"recordFromStart", true},
                         {"enableClosedCaptions", false},
                         {"closedCaptionsType", "closedCaptionsDisabled"},
                         {"enableLowLatency", false},
                         {"latencyPreference", "normal"},
                         {"projection", "rectangular"},
                         {"enableAutoStart", details.value("enableAutoStart").toBool(false)},
                         {"enableAutoStop", details.value("enableAutoStop").toBool(false)}}}};
        // Insertion order is kept beside the hash because QHash has none; broadcasts() walks this
        // list, so results come newest first.
        m_broadcastOrder.prepend(id); // newest first, as the API lists them
        m_broadcasts.insert(id, broadcast);
        // The chat exists from the broadcast's creation, so hasChat is true before any message is
        // written.
        m_chats.insert(chatId, {});
        return broadcast;
    }

    Result<QJsonObject> updateBroadcast(const QJsonObject &body)
    {
        const QString id = body.value("id").toString();
        auto it = m_broadcasts.find(id);
        if (it == m_broadcasts.end() || ownerOf(*it) != channelId)
            return notFound("liveBroadcastNotFound", "Broadcast not found");
        QJsonObject snippet = it->value("snippet").toObject();
        QJsonObject status = it->value("status").toObject();
        const QJsonObject newSnippet = body.value("snippet").toObject();
        const QJsonObject newStatus = body.value("status").toObject();
        // Title, description and scheduledStartTime are always replaced, so a body without a title
        // leaves the title empty; privacy and kids flags change only when the body names them.
        snippet.insert("title", newSnippet.value("title").toString());
        snippet.insert("description", newSnippet.value("description").toString());
        snippet.insert("scheduledStartTime", newSnippet.value("scheduledStartTime").toString());
        if (newStatus.contains("privacyStatus"))
            status.insert("privacyStatus", newStatus.value("privacyStatus"));
        if (newStatus.contains("selfDeclaredMadeForKids")) {
            status.insert("selfDeclaredMadeForKids", newStatus.value("selfDeclaredMadeForKids"));
            // madeForKids always follows the self-declared value, as at insert.
            status.insert("madeForKids", newStatus.value("selfDeclaredMadeForKids"));
        }
        it->insert("snippet", snippet);
        it->insert("status", status);
        return Result<QJsonObject>::ok(*it);
    }

    Result<QJsonObject> bind(const QString &broadcastId, const QString &streamId)
    {
        auto it = m_broadcasts.find(broadcastId);
        if (it == m_broadcasts.end() || ownerOf(*it) != channelId)
            return notFound("liveBroadcastNotFound", "Broadcast not found");
        // An empty streamId means unbind; an unknown non-empty id is refused before anything
        // changes.
        if (!streamId.isEmpty() && !m_streams.contains(streamId))
            return notFound("liveStreamNotFound", "Stream not found");
        QJsonObject details = it->value("contentDetails").toObject();
        QJsonObject status = it->value("status").toObject();
        // Unbinding leaves lifeCycleStatus alone, and binding moves only "created" to "ready", so
        // binding again a broadcast already in testing keeps it in testing.
        if (streamId.isEmpty()) {
            details.remove("boundStreamId");
        } else {
            details.insert("boundStreamId", streamId);
            details.insert("boundStreamLastUpdateTimeMs", nowText());
            if (status.value("lifeCycleStatus").toString() == u"created")
                status.insert("lifeCycleStatus", "ready");
        }
        it->insert("contentDetails", details);
        it->insert("status", status);
        return Result<QJsonObject>::ok(*it);
    }

    Result<QJsonObject> transition(const QString &broadcastId, const QString &to)
    {
        auto it = m_broadcasts.find(broadcastId);
        if (it == m_broadcasts.end() || ownerOf(*it) != channelId)
            return notFound("liveBroadcastNotFound", "Broadcast not found");
        // Checks run in this order: broadcast found and owned, target known, not already there,
        // path allowed, stream active. The first that fails decides the refusal.
        if (to != u"testing" && to != u"live" && to != u"complete")
            return Result<QJsonObject>::fail(400, "invalidValue", "Invalid value for broadcastStatus");
        QJsonObject status = it->value("status").toObject();
        const QString from = status.value("lifeCycleStatus").toString();
        // Tested before the path table, so complete to complete gives redundantTransition rather
        // than invalidTransition.
        if (from == to)
            return Result<QJsonObject>::fail(403, "redundantTransition", "The broadcast is already in that state.");
        const bool monitor = it->value("contentDetails")
                                 .toObject()
                                 .value("monitorStream")
                                 .toObject()
                                 .value("enableMonitorStream")
                                 .toBool(true);
        // No path starts from "created", so a broadcast must be bound (which makes it ready)
        // before any transition. Example with monitor on: ready to live is refused, ready to
        // testing to live passes.
        const bool allowed = (to == u"testing" && from == u"ready" && monitor) ||
                             (to == u"live" && (from == u"testing" || (from == u"ready" && !monitor))) ||
                             (to == u"complete" && (from == u"testing" || from == u"live"));
        if (!allowed)
            return Result<QJsonObject>::fail(403, "invalidTransition",
                                             "Invalid transition from " + from + " to " + to + ".");
        // Only complete skips the stream check. An unbound broadcast has an empty boundStreamId,
        // which finds no stream, gives an empty streamStatus and so is refused.
        if (to != u"complete" && streamStatus(boundStream(*it)) != u"active")
            return Result<QJsonObject>::fail(403, "errorStreamInactive", "The bound stream is not active.");
        status.insert("lifeCycleStatus", to);
        // Ending a broadcast marks its chat ended for chatEnded; the chat's messages stay
        // readable.
        if (to == u"complete")
            m_endedChats.insert(it->value("snippet").toObject().value("liveChatId").toString());
        it->insert("status", status);
        return Result<QJsonObject>::ok(*it);
    }

    // Broadcasts by id (any channel's), or all of this channel's.
    QList<QJsonObject> broadcasts(const QStringList &ids = {}) const
    {
        QList<QJsonObject> found;
        // Ids not in the order list are never returned, and an id given twice still yields one
        // entry, because the walk is over stored broadcasts, not over ids.
        for (const QString &id : m_broadcastOrder) {
            const QJsonObject &broadcast = m_broadcasts[id];
            if (ids.isEmpty() ? ownerOf(broadcast) == channelId : ids.contains(id))
                found.append(broadcast);
        }
        return found;
    }
    // No ownership check here, unlike update, bind and transition.
    std::optional<QJsonObject> broadcast(const QString &id) const
    {
        const auto it = m_broadcasts.constFind(id);
        return it == m_broadcasts.cend() ? std::nullopt : std::optional<QJsonObject>(*it);
    }

    // ---- Streams ----------------------------------------------------------

    QJsonObject insertStream(const QJsonObject &body)
    {
        const QJsonObject snippet = body.value("snippet").toObject();
        const QJsonObject cdn = body.value("cdn").toObject();
        const QString id = randomId(22);
        // Five groups of four lowercase letters or digits joined by hyphens: a key shaped
        // "xxxx-xxxx-xxxx-xxxx-xxxx", 24 characters, whose first group also goes into the captions
        // URL.
        const QString name = QStringList{randomKey(), randomKey(), randomKey(), randomKey(), randomKey()}.join(u'-');
        QJsonObject stream{
            {"kind", "youtube#liveStream"},
            {"etag", randomId(27)},
            {"id", id},
            {"snippet", QJsonObject{{"publishedAt", nowText()},
                                    {"channelId", channelId},
                                    {"title", snippet.value("title").toString()},
                                    {"description", snippet.value("description").toString()},
                                    {"isDefaultStream", false}}},
            {"cdn",
             QJsonObject{{"ingestionType", cdn.value("ingestionType").toString()},
                         {"ingestionInfo",
                          QJsonObject{{"streamName", name},
                                      {"ingestionAddress", "rtmp://a.rtmp.youtube.com/live2"},
                                      {"backupIngestionAddress", "rtmp://b.rtmp.youtube.com/live2?backup=1"},
                                      {"rtmpsIngestionAddress", rtmpsIngestionAddress},
                                      {"rtmpsBackupIngestionAddress", "rtmps://b.rtmps.youtube.com/live2?backup=1"}}},
                         {"resolution", cdn.value("resolution").toString()},
                         {"frameRate", cdn.value("frameRate").toString()}}},
            {"status", QJsonObject{{"streamStatus", "ready"},
                                   {"healthStatus", QJsonObject{{"status", "noData"},
                                                                {"lastUpdateTimeSeconds", "0"},
                                                                {"configurationIssues", QJsonArray{}}}}}},
            {"contentDetails",
             QJsonObject{{"closedCaptionsIngestionUrl", "http://upload.youtube.com/closedcaption?cid=" + name.left(4)},
                         {"isReusable", true}}}};
        // Appended, so streams list oldest first, unlike broadcasts.
        m_streamOrder.append(id);
        m_streams.insert(id, stream);
        // Lets a test learn the key the newest stream expects without reading the returned
        // resource.
        m_lastStreamName = name;
        return stream;
    }
    // Filters by id only, with no owner check; an empty id list returns nothing.
    QList<QJsonObject> streams(const QStringList &ids) const
    {
        QList<QJsonObject> found;
        for (const QString &id : m_streamOrder) {
            if (ids.contains(id))
                found.append(m_streams[id]);
        }
        return found;
    }
    // The ingest reports media (or stops): "active" with health "good", or
    // "ready" with "noData". An empty id: every stream.
    void setStreamActive(bool active, const QString &streamId = {})
    {
        // An empty streamId touches every stream; an unknown one matches none and changes nothing.
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            if (!streamId.isEmpty() && it.key() != streamId)
                continue;
            QJsonObject status = it->value("status").toObject();
            QJsonObject health = status.value("healthStatus").toObject();
            status.insert("streamStatus", active ? "active" : "ready");
            health.insert("status", active ? "good" : "noData");
            // Stored as text of the current Unix seconds, like the "0" a new stream starts with.
            health.insert("lastUpdateTimeSeconds", QString::number(QDateTime::currentSecsSinceEpoch()));
            status.insert("healthStatus", health);
            it->insert("status", status);
        }
    }
    // What the ingest reports as wrong with every stream's media.
    void setConfigurationIssues(const QJsonArray &issues)
    {
        // Replaces the whole issue list on every stream and leaves streamStatus and health status
        // as they are.
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            QJsonObject status = it->value("status").toObject();
            QJsonObject health = status.value("healthStatus").toObject();
            health.insert("configurationIssues", issues);
            status.insert("healthStatus", health);
            it->insert("status", status);
        }
    }
    QString lastStreamName() const { return m_lastStreamName; }

    // ---- Live chat ----------------------------------------------------------

    bool hasChat(const QString &chatId) const { return m_chats.contains(chatId); }
    // True only after transition to complete; hasChat stays true as well.
    bool chatEnded(const QString &chatId) const { return m_endedChats.contains(chatId); }
    // A viewer writes; the message's id.
    QString addChatMessage(const QString &chatId, const QString &author, const QString &text,
                           const QString &authorChannel = {})
    {
        const QString id = QStringLiteral("LCC.") + randomId(60);
        // Without a given author channel a random "UC" id is made, so isChatOwner is true only
        // when the caller passes channelId.
        const QString channel = authorChannel.isEmpty() ? QStringLiteral("UC") + randomId(22) : authorChannel;
        // operator[] creates an unknown chat, so messages can be added to a chat no broadcast
        // owns, and hasChat then reports it.
        m_chats[chatId].append(
            QJsonObject{{"kind", "youtube#liveChatMessage"},
                        {"etag", randomId(27)},
                        {"id", id},
                        {"snippet", QJsonObject{{"type", "textMessageEvent"},
                                                {"liveChatId", chatId},
                                                {"authorChannelId", channel},
                                                {"publishedAt", nowText()},
                                                {"hasDisplayContent", true},
                                                {"displayMessage", text},
                                                {"textMessageDetails", QJsonObject{{"messageText", text}}}}},
                        {"authorDetails", QJsonObject{{"channelId", channel},
                                                      {"channelUrl", "http://www.youtube.com/channel/" + channel},
                                                      {"displayName", author},
                                                      {"profileImageUrl", "https://yt3.ggpht.com/standin"},
                                                      {"isVerified", false},
                                                      {"isChatOwner", channel == channelId},
                                                      {"isChatSponsor", false},
                                                      {"isChatModerator", false}}}});
        return id;
    }
    // A message sent again with an id already sent (YouTube repeats the
    // last messages of a page at times).
    void repeatChatMessage(const QString &chatId, int fromEnd)
    {
        // operator[] creates the chat if unknown. fromEnd 1 copies the last message; with three
        // messages fromEnd 2 copies index 1. Zero, negative or larger than the chat does nothing.
        QList<QJsonObject> &chat = m_chats[chatId];
        if (fromEnd > 0 && fromEnd <= chat.size())
            chat.append(chat[chat.size() - fromEnd]);
    }
    int chatSize(const QString &chatId) const { return int(m_chats.value(chatId).size()); }
    // The messages from `position` on, at most `max`; the next position.
    QPair<QList<QJsonObject>, int> chatPage(const QString &chatId, int position, int max) const
    {
        // A copy; an unknown chat reads as empty.
        const QList<QJsonObject> chat = m_chats.value(chatId);
        // Out-of-range positions are clamped: -5 becomes 0, and 10 in a chat of 3 becomes 3,
        // giving an empty page.
        position = qBound(0, position, int(chat.size()));
        // The sum is done in qsizetype so a large max cannot overflow int. Example: 7 messages,
        // position 5, max 10: end 7, two messages, next position 7.
        const int end = int(qMin<qsizetype>(chat.size(), qsizetype(position) + max));
        return {chat.mid(position, end - position), end};
    }

    // Page tokens carry the position in a form that needs escaping in a URL,
    // as YouTube's base64 tokens may: "+", "/" and "=" must survive the trip.
    static QString pageToken(int position)
    {
        // Built as "GO", then base64 of "+/" and the decimal position, then "+=". For position 0
        // the bytes "+/0" encode to "Ky8w", giving "GOKy8w+=".
        return QStringLiteral("GO") + QString::fromLatin1(QByteArray("+/" + QByteArray::number(position)).toBase64()) +
               QStringLiteral("+=");
    }
    static std::optional<int> positionOf(const QString &token)
    {
        // Drops the two-character prefix and suffix, decodes the middle and needs the "+/" marker
        // followed by a number; anything else gives nullopt rather than position 0.
        if (!token.startsWith(u"GO") || !token.endsWith(u"+="))
            return std::nullopt;
        const QByteArray raw = QByteArray::fromBase64(token.mid(2, token.size() - 4).toLatin1());
        bool ok = false;
        // Without the marker ok stays false, so the -1 is never returned.
        const int position = raw.startsWith("+/") ? raw.mid(2).toInt(&ok) : -1;
        return ok ? std::optional<int>(position) : std::nullopt;
    }

    // bounded(64) yields 0 to 63, the 64 letters before the string's terminating zero, so that
    // zero is never picked.
    static QString randomId(int length)
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
        QString id;
        for (int i = 0; i < length; ++i)
            id += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(64)]);
        return id;
    }

private:
    // Four characters from 36 lowercase letters and digits, one group of a stream name.
    static QString randomKey()
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        QString key;
        for (int i = 0; i < 4; ++i)
            key += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
        return key;
    }
    // UTC with milliseconds, the form used for every publishedAt and bound time.
    static QString nowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }
    static QString ownerOf(const QJsonObject &broadcast)
    {
        return broadcast.value("snippet").toObject().value("channelId").toString();
    }
    static Result<QJsonObject> notFound(const char *reason, const char *message)
    {
        return Result<QJsonObject>::fail(404, QString::fromLatin1(reason), QString::fromLatin1(message));
    }
    QString boundStream(const QJsonObject &broadcast) const
    {
        return broadcast.value("contentDetails").toObject().value("boundStreamId").toString();
    }
    // A missing stream yields an empty status, which transition treats as not active.
    QString streamStatus(const QString &streamId) const
    {
        return m_streams.value(streamId).value("status").toObject().value("streamStatus").toString();
    }

    // Broadcasts of every owner, keyed by id; order lives in m_broadcastOrder.
    QHash<QString, QJsonObject> m_broadcasts;
    QStringList m_broadcastOrder;
    QHash<QString, QJsonObject> m_streams;
    QStringList m_streamOrder;
    // Chat messages by chat id, in arrival order, repeats included.
    QHash<QString, QList<QJsonObject>> m_chats;
    QSet<QString> m_endedChats;
    // The name made by the latest insertStream, empty before the first.
    QString m_lastStreamName;
};
