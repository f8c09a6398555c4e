// The channel service's write side: the operator's request, its validation,
// the hand-off to the governor and the approved payload sent to Helix.
// API reference: https://dev.twitch.tv/docs/api/reference
#include "platforms/twitchchannel.h"

#include "core/secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>

namespace {

// Duration limits, in whole seconds, that `isWholeSecondsIn` enforces: a poll runs 15 to 1800
// seconds, a prediction 1 to 1800.
constexpr int kPollMinDurationSeconds = 15;
constexpr int kPredictionMinDurationSeconds = 1;
constexpr int kMaxDurationSeconds = 1800;
// The most choices `validateVote` accepts: 5 for a poll and 10 for a prediction, with 2 as the
// floor in both cases.
constexpr int kMaxPollChoices = 5;
constexpr int kMaxPredictionOutcomes = 10;
// Each choice is measured after trimming, so "  Yes  " counts as 3 characters.
constexpr int kMaxChoiceChars = 25;
constexpr int kMaxIdChars = 100;

// Shared by `validateAction` for every operation whose public text changes when passed through
// redaction.
const QString kSecretInText = QStringLiteral("Text contains a secret; remove it before sending");

// Chat modes the operator may switch, each a JSON boolean.
const QSet<QString> &chatModeKeys()
{
    // Built once, on the first call, and shared by every later validation.
    static const QSet<QString> keys{QStringLiteral("slow_mode"), QStringLiteral("follower_mode"),
                                    QStringLiteral("subscriber_mode"), QStringLiteral("emote_mode"),
                                    QStringLiteral("unique_chat_mode")};
    return keys;
}

QString asText(const QJsonObject &args, const QString &member)
{
    // A missing member or a non-string value (a number 5, say) both read as an empty string, so
    // checks built on this reject them as blank.
    const QJsonValue value = args.value(member);
    return value.isString() ? value.toString() : QString();
}

bool fail(QString *error, const QString &message)
{
    // Always returns false, so callers can write `return fail(...)` or `ok || fail(...)` in a
    // single expression.
    if (error)
        *error = message;
    return false;
}

// The whole text must match: QRegularExpression's "$" also matches before a final line break.
bool matchesWhole(const QString &pattern, const QString &text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

bool isWholeSecondsIn(const QJsonValue &value, int min, int max)
{
    // JSON numbers arrive as doubles, so a string such as "30" is rejected here before any range
    // test.
    if (!value.isDouble())
        return false;
    const double seconds = value.toDouble();
    // `toInt(-1)` gives -1 for a fractional or out-of-range number, so 30.5 compares -1 against
    // 30.5 and fails, while 30.0 passes. No minimum is below 1, so -1 can never slip through as a
    // real value.
    return double(value.toInt(-1)) == seconds && seconds >= min && seconds <= max;
}

// Question, choices and duration of a poll or prediction.
bool validateVote(const QJsonObject &args, const QString &choicesMember, const QString &durationMember, int maxChoices,
                  int minDuration, QString *error)
{
    // The 60-character limit applies to the untrimmed text, while blankness is judged after
    // trimming.
    if (!TwitchChannel::requireText(args, QStringLiteral("title"), 60))
        return fail(error, QStringLiteral("Question must contain 1-60 characters"));
    const QJsonValue choices = args.value(choicesMember);
    // For example, a poll with 6 choices, or any vote with 1 choice, stops here with "Enter 2-5
    // choices".
    if (!choices.isArray() || choices.toArray().size() < 2 || choices.toArray().size() > maxChoices)
        return fail(error, QStringLiteral("Enter 2-%1 choices").arg(maxChoices));
    QSet<QString> seen;
    for (const QJsonValue &choice : choices.toArray()) {
        // Choices are compared trimmed and case-folded, so "Yes" followed by " yes" counts as a
        // duplicate and fails the whole vote.
        const QString text = choice.toString().trimmed();
        if (!choice.isString() || text.isEmpty() || text.size() > kMaxChoiceChars || seen.contains(text.toCaseFolded()))
            return fail(error, QStringLiteral("Choices must be distinct and contain 1-25 characters"));
        seen.insert(text.toCaseFolded());
    }
    // Both operations read their length from "duration"; `sendApproved` later sends it as
    // "duration" for a poll and as "prediction_window" for a prediction.
    if (!isWholeSecondsIn(args.value(durationMember), minDuration, kMaxDurationSeconds))
        return fail(
            error,
            QStringLiteral("Duration must be whole seconds within Twitch limits (poll: 15-1800; prediction: 1-1800)"));
    return true;
}

// What the operation would show in public: on the channel, in chat or in a VOD.
QStringList publicTexts(const QString &operation, const QJsonObject &args)
{
    // Runs only after `validateArguments` has accepted the arguments, so every choice here is a
    // string.
    if (operation == u"createPoll" || operation == u"createPrediction") {
        QStringList texts{asText(args, QStringLiteral("title"))};
        for (const QJsonValue &choice : args.value(QStringLiteral("choices")).toArray())
            texts << choice.toString();
        return texts;
    }
    if (operation == u"channel")
        return {asText(args, QStringLiteral("title"))};
    if (operation == u"marker")
        return {asText(args, QStringLiteral("description"))};
    if (operation == u"announcement")
        return {asText(args, QStringLiteral("message"))};
    // Every other operation contributes no text, so the secret check never rejects it.
    return {};
}

bool validateArguments(const QString &operation, const QJsonObject &args, QString *error)
{
    // Polls and predictions share one validator; only the choice cap and the minimum duration
    // differ.
    if (operation == u"createPoll")
        return validateVote(args, QStringLiteral("choices"), QStringLiteral("duration"), kMaxPollChoices,
                            kPollMinDurationSeconds, error);
    if (operation == u"createPrediction")
        return validateVote(args, QStringLiteral("choices"), QStringLiteral("duration"), kMaxPredictionOutcomes,
                            kPredictionMinDurationSeconds, error);
    // The id comes from a loaded poll; without one there is nothing to end.
    if (operation == u"endPoll")
        return TwitchChannel::requireText(args, QStringLiteral("id"), kMaxIdChars) ||
               fail(error, QStringLiteral("Load a poll first"));
    if (operation == u"updatePrediction") {
        if (!TwitchChannel::requireText(args, QStringLiteral("id"), kMaxIdChars))
            return fail(error, QStringLiteral("Load a prediction first"));
        const QString status = asText(args, QStringLiteral("status"));
        // These are the only states that may be set; "RESOLVED" additionally needs a winning
        // outcome id.
        if (status != u"LOCKED" && status != u"CANCELED" && status != u"RESOLVED")
            return fail(error, QStringLiteral("Invalid prediction state"));
        if (status == u"RESOLVED" &&
            !TwitchChannel::requireText(args, QStringLiteral("winning_outcome_id"), kMaxIdChars))
            return fail(error, QStringLiteral("Choose the winning outcome"));
        return true;
    }
    // The title is required (1-140 characters). The category may be empty, which leaves the
    // current one unchanged.
    if (operation == u"channel") {
        if (!TwitchChannel::requireText(args, QStringLiteral("title"), 140))
            return fail(error, QStringLiteral("Title must contain 1-140 characters"));
        const QString gameId = asText(args, QStringLiteral("game_id"));
        // The id must be digits only: "509658" passes, while "509658\n" or a category name typed
        // in fails.
        if (!gameId.isEmpty() && !matchesWhole(QStringLiteral("[0-9]{1,30}"), gameId))
            return fail(error, QStringLiteral("Choose a category from search results"));
        return true;
    }
    if (operation == u"marker")
        return asText(args, QStringLiteral("description")).size() <= 140 ||
               fail(error, QStringLiteral("Marker description is limited to 140 characters"));
    // Neither operation takes arguments, so any arguments given are ignored.
    if (operation == u"clip" || operation == u"cancelRaid")
        return true;
    if (operation == u"raid")
        return matchesWhole(QStringLiteral("[a-zA-Z0-9_]{1,25}"), asText(args, QStringLiteral("login"))) ||
               fail(error, QStringLiteral("Enter a Twitch channel login"));
    if (operation == u"announcement")
        return TwitchChannel::requireText(args, QStringLiteral("message"), 500) ||
               fail(error, QStringLiteral("Announcement must contain 1-500 characters"));
    if (operation == u"chatSettings") {
        if (args.isEmpty())
            return fail(error, QStringLiteral("Choose a chat setting"));
        // Every key must be one of the five modes with a boolean value, so {"slow_mode": "true"}
        // or an unknown key rejects the whole request. That is what allows `sendApproved` to send
        // these arguments unchanged as the body.
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (!chatModeKeys().contains(it.key()) || !it.value().isBool())
                return fail(error, QStringLiteral("Unsupported chat setting"));
        }
        return true;
    }
    // An unknown or empty operation ends here, and this includes a payload that was not JSON at
    // all.
    return fail(error, QStringLiteral("Unsupported Twitch operation"));
}

QJsonArray titledObjects(const QJsonArray &texts)
{
    QJsonArray objects;
    for (const QJsonValue &text : texts)
        objects.append(QJsonObject{{QStringLiteral("title"), text.toString().trimmed()}});
    return objects;
}

} // namespace

bool TwitchChannel::requireText(const QJsonObject &args, const QString &member, int limit)
{
    const QJsonValue value = args.value(member);
    // For example, "  hi  " passes as non-blank, but all 6 characters count against the limit.
    return value.isString() && !value.toString().trimmed().isEmpty() && value.toString().size() <= limit;
}

bool TwitchChannel::validateAction(const QString &operation, const QJsonObject &args, QString *error)
{
    // The argument shape is checked first, so the secret scan reads only members already known to
    // be strings.
    if (!validateArguments(operation, args, error))
        return false;
    // Once sent, the text is public; and the approval list shows it redacted,
    // so an operator approving an agent's announcement could not see the secret.
    for (const QString &text : publicTexts(operation, args)) {
        // Redaction leaves text without secrets unchanged, so any difference means a secret was
        // found.
        if (redactSecrets(text) != text)
            return fail(error, kSecretInText);
    }
    return true;
}

void TwitchChannel::requestAction(const QString &operation, const QVariantMap &argMap)
{
    // Values from QML are converted to JSON here, so the same validation serves both this path and
    // the governor's return path through `executeApproved`.
    const QJsonObject args = QJsonObject::fromVariantMap(argMap);
    QString error;
    if (!validateAction(operation, args, &error)) {
        setStatus(error);
        return;
    }
    // Only one operator change starts at a time. A refresh or search in flight also blocks it.
    if (m_pendingRequests > 0) {
        setStatus(QStringLiteral("Wait for the current Twitch request to finish"));
        return;
    }
    if (!m_governor) {
        setStatus(QStringLiteral("Governor is unavailable"));
        return;
    }
    // `QJsonObject` keeps its keys sorted, so the compact text always reads
    // {"args":…,"operation":…}.
    const QJsonObject payload{{QStringLiteral("args"), args}, {QStringLiteral("operation"), operation}};
    // When the policy allows it, executeApproved has run by the time this returns.
    m_governor->operatorAction(QStringLiteral("ManageTwitchChannel"), 0,
                               QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

void TwitchChannel::executeApproved(const QString &payload)
{
    // A payload that is not JSON parses to an empty object, so the operation is empty and
    // validation rejects it.
    const QJsonObject root = QJsonDocument::fromJson(payload.toUtf8()).object();
    const QString operation = root.value(QLatin1String("operation")).toString();
    const QJsonObject args = root.value(QLatin1String("args")).toObject();
    QString error;
    // The length check comes first and skips validation, which leaves `error` empty and produces
    // the generic message.
    if (payload.size() > kMaxPayloadChars || !validateAction(operation, args, &error)) {
        setStatus(error.isEmpty() ? QStringLiteral("Invalid Twitch request") : error);
        return;
    }
    // Sign-in is checked here rather than at request time, because an agent's payload may have
    // waited in the approval list while the sign-in ended.
    if (!m_auth || !m_auth->signedIn()) {
        setStatus(QStringLiteral("Sign in to Twitch first"));
        return;
    }
    // The user id is read once and used for every id this operation sends.
    sendApproved(operation, args, m_auth->userId());
}

void TwitchChannel::sendApproved(const QString &operation, const QJsonObject &args, const QString &userId)
{
    const QString broadcasterId = QStringLiteral("broadcaster_id");
    const Query asBroadcaster{{broadcasterId, userId}};
    // The chat endpoints need both ids; the signed-in broadcaster acts as their own moderator.
    const Query asModerator{{broadcasterId, userId}, {QStringLiteral("moderator_id"), userId}};
    // The length was checked on the untrimmed title, so the trimmed text sent here never exceeds
    // that limit.
    const QString title = asText(args, QStringLiteral("title")).trimmed();

    if (operation == u"createPoll") {
        const QJsonObject body{
            {broadcasterId, userId},
            {QStringLiteral("title"), title},
            {QStringLiteral("choices"), titledObjects(args.value(QLatin1String("choices")).toArray())},
            {QStringLiteral("duration"), args.value(QLatin1String("duration"))}};
        // `sendHelix` checks the scope again and reports a missing grant as a failed action.
        sendHelix("POST", QStringLiteral("/polls"), {}, body, QStringLiteral("channel:manage:polls"),
                  QStringLiteral("Create poll"), [this](const QJsonObject &reply) { m_poll = pollOf(reply); });
    } else if (operation == u"createPrediction") {
        const QJsonObject body{
            {broadcasterId, userId},
            {QStringLiteral("title"), title},
            {QStringLiteral("outcomes"), titledObjects(args.value(QLatin1String("choices")).toArray())},
            {QStringLiteral("prediction_window"), args.value(QLatin1String("duration"))}};
        sendHelix("POST", QStringLiteral("/predictions"), {}, body, QStringLiteral("channel:manage:predictions"),
                  QStringLiteral("Create prediction"),
                  [this](const QJsonObject &reply) { m_prediction = predictionOf(reply); });
    } else if (operation == u"endPoll") {
        // Ending a poll is a PATCH that sets its status to "TERMINATED", and the poll Twitch
        // returns replaces the one shown.
        const QJsonObject body{{broadcasterId, userId},
                               {QStringLiteral("id"), args.value(QLatin1String("id"))},
                               {QStringLiteral("status"), QStringLiteral("TERMINATED")}};
        sendHelix("PATCH", QStringLiteral("/polls"), {}, body, QStringLiteral("channel:manage:polls"),
                  QStringLiteral("End poll"), [this](const QJsonObject &reply) { m_poll = pollOf(reply); });
    } else if (operation == u"updatePrediction") {
        QJsonObject body{{broadcasterId, userId},
                         {QStringLiteral("id"), args.value(QLatin1String("id"))},
                         {QStringLiteral("status"), args.value(QLatin1String("status"))}};
        // A winning outcome is sent only when resolving, whatever the arguments hold for other
        // states.
        if (asText(args, QStringLiteral("status")) == u"RESOLVED")
            body.insert(QStringLiteral("winning_outcome_id"), args.value(QLatin1String("winning_outcome_id")));
        sendHelix("PATCH", QStringLiteral("/predictions"), {}, body, QStringLiteral("channel:manage:predictions"),
                  QStringLiteral("Update prediction"),
                  [this](const QJsonObject &reply) { m_prediction = predictionOf(reply); });
    } else if (operation == u"channel") {
        QJsonObject body{{QStringLiteral("title"), title}};
        // An empty category keeps the current one.
        const QString gameId = asText(args, QStringLiteral("game_id"));
        if (!gameId.isEmpty())
            body.insert(QStringLiteral("game_id"), gameId);
        sendHelix("PATCH", QStringLiteral("/channels"), asBroadcaster, body, QStringLiteral("channel:manage:broadcast"),
                  QStringLiteral("Update channel"), [this](const QJsonObject &) {
                      // Twitch answers 204 without the channel: read it back once this reply is done.
                      QTimer::singleShot(0, this, &TwitchChannel::refresh);
                  });
    } else if (operation == u"marker") {
        const QJsonObject body{{QStringLiteral("user_id"), userId},
                               {QStringLiteral("description"), asText(args, QStringLiteral("description"))}};
        sendHelix("POST", QStringLiteral("/streams/markers"), {}, body, QStringLiteral("channel:manage:broadcast"),
                  QStringLiteral("Create marker"));
    } else if (operation == u"clip") {
        sendHelix("POST", QStringLiteral("/clips"), asBroadcaster, {}, QStringLiteral("clips:edit"),
                  QStringLiteral("Create clip"), [this](const QJsonObject &reply) { takeClip(reply); });
    } else if (operation == u"chatSettings") {
        // The validated arguments are sent as the body unchanged, holding only the chosen boolean
        // modes.
        sendHelix("PATCH", QStringLiteral("/chat/settings"), asModerator, args,
                  QStringLiteral("moderator:manage:chat_settings"), QStringLiteral("Update chat"),
                  [this](const QJsonObject &reply) { m_chatSettings = chatSettingsOf(reply); });
    } else if (operation == u"announcement") {
        // The message is trimmed before sending, and the announcement colour is always "primary".
        const QJsonObject body{{QStringLiteral("message"), asText(args, QStringLiteral("message")).trimmed()},
                               {QStringLiteral("color"), QStringLiteral("primary")}};
        sendHelix("POST", QStringLiteral("/chat/announcements"), asModerator, body,
                  QStringLiteral("moderator:manage:announcements"), QStringLiteral("Announcement"));
    } else if (operation == u"cancelRaid") {
        sendHelix("DELETE", QStringLiteral("/raids"), asBroadcaster, {}, QStringLiteral("channel:manage:raids"),
                  QStringLiteral("Cancel raid"));
    } else if (operation == u"raid") {
        // A raid needs the target's user id, which only a lookup by login can supply.
        startRaid(asText(args, QStringLiteral("login")), userId);
    }
}

void TwitchChannel::startRaid(const QString &login, const QString &userId)
{
    const QString raids = QStringLiteral("channel:manage:raids");
    // The lookup itself asks for no scope, so the raid scope is checked first; otherwise a channel
    // would be looked up for a raid that cannot be sent.
    if (!hasScope(raids)) {
        setStatus(QStringLiteral("Reconnect Twitch to grant %1").arg(raids));
        return;
    }
    sendHelix("GET", QStringLiteral("/users"), {{QStringLiteral("login"), login}}, {}, {},
              QStringLiteral("Find raid channel"), [this, userId, raids](const QJsonObject &reply) {
                  // An unknown login comes back with an empty "data" array, which makes the id
                  // empty.
                  const QString targetId = firstOfData(reply).value(QStringLiteral("id")).toString();
                  if (targetId.isEmpty() || targetId == userId) {
                      setStatus(QStringLiteral("Choose an existing channel other than your own"));
                      return;
                  }
                  // This is sent from within the lookup's success handler, after that reply has
                  // been counted as finished, so only the raid request remains pending.
                  sendHelix("POST", QStringLiteral("/raids"),
                            {{QStringLiteral("from_broadcaster_id"), userId},
                             {QStringLiteral("to_broadcaster_id"), targetId}},
                            {}, raids, QStringLiteral("Start raid countdown"));
              });
}

void TwitchChannel::takeClip(const QJsonObject &reply)
{
    // Only Twitch's own clip page is offered to open in the browser.
    const QString editUrl = firstOfData(reply).value(QStringLiteral("edit_url")).toString();
    const QUrl url(editUrl, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == u"https" && url.host() == kClipsHost)
        m_clipUrl = editUrl;
}
