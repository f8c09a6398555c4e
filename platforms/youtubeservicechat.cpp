// The YouTube service's two periodic jobs: the health refresh of the bound
// stream and the broadcast every 30 s while prepared, and the live-chat
// reader at the pace YouTube asks for (never faster than every 5 s), which
// keeps the latest 200 messages.
#include "core/outsidetext.h"
#include "platforms/youtubeservice.h"

#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

void YouTubeService::refreshHealth()
{
    // A timer tick never stacks on requests that are still pending.
    if (m_streamId.isEmpty() || busy())
        return;
    const bool sent = sendRequest(
        "GET", QStringLiteral("/liveStreams"),
        {{QStringLiteral("part"), QStringLiteral("status")}, {QStringLiteral("id"), m_streamId}}, {},
        QStringLiteral("Stream health"), [this](const QJsonObject &answer) {
            m_health = healthOf(answer.value(QLatin1String("items"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QLatin1String("status"))
                                    .toObject());
            setStatus(QStringLiteral("YouTube ingest: ") + m_health.value(QStringLiteral("streamStatus")).toString());
            emit changed();
        });
    if (!sent)
        return; // the second would be refused for the same reason
    sendRequest("GET", QStringLiteral("/liveBroadcasts"),
                {{QStringLiteral("part"), QStringLiteral("id,snippet,status,contentDetails")},
                 {QStringLiteral("id"), m_broadcastId}},
                {}, QStringLiteral("Broadcast health"), [this](const QJsonObject &answer) {
                    const QJsonObject item = answer.value(QLatin1String("items")).toArray().at(0).toObject();
                    if (item.isEmpty())
                        return;
                    m_broadcast = broadcastToMap(item);
                    const QJsonValue chatId =
                        item.value(QLatin1String("snippet")).toObject().value(QLatin1String("liveChatId"));
                    if (!chatId.isUndefined())
                        m_liveChatId = chatId.toString();
                });
}

void YouTubeService::connectChat()
{
    if (m_liveChatId.isEmpty()) {
        setStatus(QStringLiteral("Select a broadcast with live chat enabled"));
        emit changed();
        return;
    }
    if (m_chatConnected)
        return;
    m_chatConnected = true;
    ++m_chatGeneration;
    m_pageToken.clear();
    pollChat();
    emit changed();
}

void YouTubeService::disconnectChat()
{
    stopChat();
    emit changed();
}

void YouTubeService::stopChat()
{
    // A new generation makes any page still in flight harmless.
    ++m_chatGeneration;
    m_chatConnected = false;
    m_chatTimer->stop();
    m_pageToken.clear();
}

void YouTubeService::clearMessages()
{
    m_messages.clear();
    m_seenMessageIds.clear();
    emit changed();
}

void YouTubeService::pollChat()
{
    if (!m_chatConnected || m_liveChatId.isEmpty())
        return;
    Query query{{QStringLiteral("part"), QStringLiteral("id,snippet,authorDetails")},
                {QStringLiteral("liveChatId"), m_liveChatId},
                {QStringLiteral("maxResults"), QStringLiteral("200")}};
    if (!m_pageToken.isEmpty())
        query.append({QStringLiteral("pageToken"), m_pageToken});
    const quint64 generation = m_chatGeneration;
    const bool sent = sendRequest("GET", QStringLiteral("/liveChat/messages"), query, {}, QStringLiteral("Chat"),
                                  [this, generation](const QJsonObject &page) { onChatPage(page, generation); });
    // Refused while the sign-in refreshes its token, which it does before
    // every expiry on a long stream. Nothing else would ever schedule the
    // next poll, leaving a chat that reads as connected and stays silent, so
    // try again at the slowest allowed pace; a disconnect stops this timer.
    if (!sent && m_chatConnected)
        m_chatTimer->start(kMinChatPollMs);
}

void YouTubeService::onChatPage(const QJsonObject &page, quint64 chatGeneration)
{
    if (!m_chatConnected || chatGeneration != m_chatGeneration)
        return;
    for (const QJsonValue &value : page.value(QLatin1String("items")).toArray()) {
        const QJsonObject item = value.toObject();
        const QString id = item.value(QLatin1String("id")).toString();
        if (id.isEmpty() || m_seenMessageIds.contains(id))
            continue;
        m_seenMessageIds.insert(id);
        // Bounded memory over a long stream: a repeat of a very old id is
        // the lesser harm.
        if (m_seenMessageIds.size() > kMaxSeenIds)
            m_seenMessageIds.clear();
        m_messages.append(messageToMap(item));
    }
    if (m_messages.size() > kMaxMessages)
        m_messages.erase(m_messages.begin(), m_messages.begin() + (m_messages.size() - kMaxMessages));
    m_pageToken = page.value(QLatin1String("nextPageToken")).toString();

    const QJsonValue asked = page.value(QLatin1String("pollingIntervalMillis"));
    double intervalMs = asked.isDouble() ? asked.toDouble() : double(kDefaultChatPollMs);
    // A huge value must not overflow the timer's int into a negative interval.
    intervalMs = std::clamp(std::round(intervalMs), double(kMinChatPollMs), double(std::numeric_limits<int>::max()));
    m_chatTimer->start(int(intervalMs));
}

QVariantMap YouTubeService::messageToMap(const QJsonObject &resource)
{
    const QJsonObject snippet = resource.value(QLatin1String("snippet")).toObject();
    return {
        {QStringLiteral("id"), resource.value(QLatin1String("id")).toString()},
        {QStringLiteral("author"),
         outsidetext::line(
             resource.value(QLatin1String("authorDetails")).toObject().value(QLatin1String("displayName")).toString())},
        {QStringLiteral("text"), snippet.value(QLatin1String("displayMessage")).toString().left(kMaxMessageChars)},
        {QStringLiteral("timestamp"), outsidetext::line(snippet.value(QLatin1String("publishedAt")).toString())}};
}
