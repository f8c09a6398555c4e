// The operator's changes to a YouTube broadcast: validated here, decided by
// the governor as "YouTubeAction", and run when it hands the payload back.
// The payload carries the broadcast selected when it was asked for, so an
// approval that comes after another selection never acts on the wrong one.
#include "platforms/youtubeservice.h"

#include "core/secrets.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

namespace {

// The failure texts below quote these limits (1-100, 5000, 200), so a changed limit needs its
// message changed too.
constexpr int kMaxTitleChars = 100;
constexpr int kMaxDescriptionChars = 5000;
constexpr int kMaxChatChars = 200;

// Titles, descriptions and chat are public the moment they are sent: a text
// that redaction would change carries a secret (a stream name, a token).
bool holdsSecret(const QString &text)
{
    // Empty text never counts as a secret, so a missing description passes; any change redaction
    // would make, such as a registered stream name inside the text, counts.
    return !text.isEmpty() && redactSecrets(text) != text;
}

} // namespace

// Checks run in order and the first failure's text is returned; prepare and update share the
// title, description, secret, privacy and audience rules, and only prepare also checks the
// scheduled time.
bool YouTubeService::validateAction(const QString &operation, const QJsonObject &args, QString *error)
{
    // error must point to a string: the lambda writes through it unchecked.
    auto fail = [error](const QString &text) {
        *error = text;
        return false;
    };
    if (operation == u"prepare" || operation == u"update") {
        const QJsonValue title = args.value(QLatin1String("title"));
        // Blankness is judged on the trimmed title, the length on the untrimmed one: "   " fails,
        // and 100 letters plus a trailing space (101) fails too.
        if (!title.isString() || title.toString().trimmed().isEmpty() || title.toString().size() > kMaxTitleChars)
            return fail(QStringLiteral("Title must contain 1-100 characters"));
        // A missing or non-string description reads as empty and passes both this check and the
        // secret check.
        if (args.value(QLatin1String("description")).toString().size() > kMaxDescriptionChars)
            return fail(QStringLiteral("Description is limited to 5000 characters"));
        if (holdsSecret(title.toString()) || holdsSecret(args.value(QLatin1String("description")).toString()))
            return fail(QStringLiteral("Text contains a secret; remove it before sending"));
        const QJsonValue privacy = args.value(QLatin1String("privacy"));
        const QString visibility = privacy.toString();
        if (!privacy.isString() || (visibility != u"private" && visibility != u"unlisted" && visibility != u"public"))
            return fail(QStringLiteral("Choose private, unlisted or public visibility"));
        // A missing key or the string "false" fails, so the audience is always an explicit JSON
        // bool.
        if (!args.value(QLatin1String("madeForKids")).isBool())
            return fail(QStringLiteral("Choose the audience setting explicitly"));
        if (operation == u"prepare") {
            const QString start = args.value(QLatin1String("scheduledStartTime")).toString();
            const QDateTime when = QDateTime::fromString(start, Qt::ISODateWithMs);
            // Validity and the future test come first; the zone check follows because a time
            // without a zone still parses and passes here.
            if (!when.isValid() || when.toUTC() <= QDateTime::currentDateTimeUtc())
                return fail(QStringLiteral("Enter a future scheduled time in ISO 8601 format with timezone"));
            // At the very end: "$" would also match before a final line break.
            static const QRegularExpression kZone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
            // "2030-01-01T10:00:00+02:00" passes; "2030-01-01T10:00:00" passes the check above but
            // fails this one.
            if (!kZone.match(start).hasMatch())
                return fail(QStringLiteral("Scheduled time needs Z or a timezone offset"));
        }
        return true;
    }
    if (operation == u"chat") {
        const QString text = args.value(QLatin1String("text")).toString();
        if (text.trimmed().isEmpty() || text.size() > kMaxChatChars)
            return fail(QStringLiteral("Chat message must contain 1-200 characters"));
        if (holdsSecret(text))
            return fail(QStringLiteral("Text contains a secret; remove it before sending"));
        return true;
    }
    if (operation == u"transition") {
        const QString state = args.value(QLatin1String("state")).toString();
        // Only these three states reach the API; any other operation name falls through to the
        // last failure.
        if (state != u"testing" && state != u"live" && state != u"complete")
            return fail(QStringLiteral("Unsupported broadcast transition"));
        return true;
    }
    return fail(QStringLiteral("Unsupported YouTube operation"));
}

void YouTubeService::requestAction(const QString &operation, const QVariantMap &args)
{
    const QJsonObject object = QJsonObject::fromVariantMap(args);
    QString error;
    // A rejected action never reaches the governor; its reason becomes the status.
    if (!validateAction(operation, object, &error)) {
        setStatus(error);
        emit changed();
        return;
    }
    // busy() covers both pending requests and a prepare in progress, and without a governor no
    // decision can be made.
    if (busy() || !m_governor) {
        setStatus(QStringLiteral("Wait for the current request to finish"));
        emit changed();
        return;
    }
    // broadcastId is the selection at asking time, empty when nothing is selected; executeApproved
    // compares it again later.
    const QJsonObject payload{{"operation", operation}, {"args", object}, {"broadcastId", m_broadcastId}};
    // An allowed action has come back through executeApproved when this
    // returns; one that needs approval waits in the governor's list.
    m_governor->operatorAction(QStringLiteral("YouTubeAction"), 0,
                               QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

void YouTubeService::executeApproved(const QString &payload)
{
    const QJsonObject object = QJsonDocument::fromJson(payload.toUtf8()).object();
    const QString operation = object.value(QLatin1String("operation")).toString();
    const QJsonObject args = object.value(QLatin1String("args")).toObject();
    QString error;
    // The payload is validated again because it comes back as text. An oversized payload
    // short-circuits before validation, leaving error empty, so the status reads "Invalid YouTube
    // request"; an unparsable one yields an empty operation and the unsupported-operation text.
    if (payload.size() > kMaxPayloadChars || !validateAction(operation, args, &error)) {
        setStatus(error.isEmpty() ? QStringLiteral("Invalid YouTube request") : error);
        emit changed();
        return;
    }
    if (operation == u"prepare") {
        // Prepare makes a new broadcast, so it skips the selection check below.
        prepare(args);
        return;
    }
    // Refused both with no selection and when another broadcast is selected than the one recorded
    // in the payload.
    if (m_broadcastId.isEmpty() || m_broadcastId != object.value(QLatin1String("broadcastId")).toString()) {
        setStatus(QStringLiteral("Broadcast changed since this action was requested; review and retry"));
        emit changed();
        return;
    }
    if (operation == u"update")
        executeUpdate(args);
    else if (operation == u"chat")
        executeChat(args);
    else
        executeTransition(args.value(QLatin1String("state")).toString());
}

void YouTubeService::executeUpdate(const QJsonObject &args)
{
    QJsonObject body = broadcastBody(args);
    // contentDetails is dropped so the body carries only what the "id,snippet,status" part names.
    body.remove(QLatin1String("contentDetails"));
    body.insert(QLatin1String("id"), m_broadcastId);
    // An update never moves the scheduled start.
    QJsonObject snippet = body.value(QLatin1String("snippet")).toObject();
    // The start is copied from the broadcast map last loaded here, not taken from the operator's
    // args.
    snippet.insert(QLatin1String("scheduledStartTime"),
                   m_broadcast.value(QStringLiteral("scheduledStartTime")).toString());
    body.insert(QLatin1String("snippet"), snippet);
    sendRequest("PUT", QStringLiteral("/liveBroadcasts"),
                {{QStringLiteral("part"), QStringLiteral("id,snippet,status")}}, body,
                QStringLiteral("Update broadcast"), [this](const QJsonObject &answer) {
                    // The answer replaces the broadcast the panel shows.
                    m_broadcast = broadcastToMap(answer);
                    setStatus(QStringLiteral("Broadcast details updated"));
                    emit changed();
                });
}

void YouTubeService::executeChat(const QJsonObject &args)
{
    // Refused before any request when no chat id has been learned from a selection, health refresh
    // or transition.
    if (m_liveChatId.isEmpty()) {
        setStatus(QStringLiteral("This broadcast has no live chat"));
        emit changed();
        return;
    }
    // Trimmed here, though the length rule counted the untrimmed text; chatSent carries this
    // trimmed form.
    const QString text = args.value(QLatin1String("text")).toString().trimmed();
    const QJsonObject body{{"snippet", QJsonObject{{"liveChatId", m_liveChatId},
                                                   {"type", "textMessageEvent"},
                                                   {"textMessageDetails", QJsonObject{{"messageText", text}}}}}};
    sendRequest("POST", QStringLiteral("/liveChat/messages"), {{QStringLiteral("part"), QStringLiteral("snippet")}},
                body, QStringLiteral("Send chat"), [this, text](const QJsonObject &) {
                    setStatus(QStringLiteral("Chat message sent"));
                    emit changed();
                    emit chatSent(text);
                });
}

void YouTubeService::executeTransition(const QString &state)
{
    // A missing monitorEnabled reads as false, so only broadcasts that report a monitor must
    // already be in testing before going live.
    if (state == u"live" && m_broadcast.value(QStringLiteral("monitorEnabled"), false).toBool() &&
        m_broadcast.value(QStringLiteral("lifeCycleStatus")).toString() != u"testing") {
        setStatus(QStringLiteral("Start preview and refresh until the broadcast reports testing before going live"));
        emit changed();
        return;
    }
    // Both testing and live need prepared() and a streamStatus of "active" from the last health
    // refresh: prepared with "inactive" is refused. Complete needs neither.
    if ((state == u"live" || state == u"testing") &&
        (!prepared() || m_health.value(QStringLiteral("streamStatus")).toString() != u"active")) {
        setStatus(QStringLiteral("Start sending, then refresh health until YouTube reports the stream active"));
        emit changed();
        return;
    }
    // The transition carries no body; the id and target state travel in the query.
    sendRequest("POST", QStringLiteral("/liveBroadcasts/transition"),
                {{QStringLiteral("part"), QStringLiteral("id,status,contentDetails,snippet")},
                 {QStringLiteral("id"), m_broadcastId},
                 {QStringLiteral("broadcastStatus"), state}},
                {}, QStringLiteral("Transition"), [this, state](const QJsonObject &answer) {
                    m_broadcast = broadcastToMap(answer);
                    const QJsonValue chatId =
                        answer.value(QLatin1String("snippet")).toObject().value(QLatin1String("liveChatId"));
                    // A missing key keeps the old chat id, while a present non-string value clears
                    // it.
                    if (!chatId.isUndefined())
                        m_liveChatId = chatId.toString();
                    setStatus(QStringLiteral("YouTube broadcast state: ") + state);
                    emit changed();
                    // Only complete goes on to tear down the feed, chat and health checks.
                    if (state != u"complete")
                        return;
                    // The broadcast is over: the feed, the chat and the health
                    // checks end with it. The ids and the target stay.
                    if (m_publisher)
                        m_publisher->stop();
                    // stopChat bumps the chat generation so a page still in flight is dropped;
                    // changed is emitted again because chatConnected is now false.
                    stopChat();
                    emit changed();
                    // The ids stay, so prepared() can still read true after completion while no
                    // more health refreshes are scheduled.
                    m_healthTimer->stop();
                });
}
