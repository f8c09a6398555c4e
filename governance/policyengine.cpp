/*
 * Decides whether a proposed stream action may run, needs the operator's approval or is refused,
 * and normalises its value or target on the way. evaluateAction copies the action into a
 * PolicyDecision and lets decideUngated settle privacy, on-air content and platform-service types
 * whatever the mode. Every other type goes to decideGated, where observe mode turns non-operator
 * requests into recommendations before the bitrate, fps, resolution, recovery and publishing rules
 * apply. Several deciders clamp or rewrite the copied action, so callers must carry out the
 * decision's action, not the one they passed in. The file also parses a model's action plan and
 * checks JSON numbers, browser-source addresses and keywords.
 */
#include "governance/policyengine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Limits are counted in UTF-16 code units (QString::size). A longer service payload is denied, not
// cut.
constexpr qsizetype kTwitchChannelPayloadMaxUnits = 4096;
constexpr qsizetype kYouTubePayloadMaxUnits = 16000;
// The operator may scale down to 25 % whatever minScalePercent the policy sets for agents and
// rules; see decideResolution.
constexpr qint32 kOperatorMinScalePercent = 25;

const QString kObserveOnly = QStringLiteral("observe mode: recommendation only");

// The person at the application, or the AI carrying out what they typed.
bool isOperatorLike(qint32 origin)
{
    return origin == ActionOrigin::Operator || origin == ActionOrigin::Directed;
}

// How an operator-like requester is named in an explanation.
QString requester(qint32 origin)
{
    return origin == ActionOrigin::Directed ? QStringLiteral("operator-directed") : QStringLiteral("operator");
}

void settle(PolicyDecision &decision, qint32 verdict, const QString &explanation)
{
    decision.verdict = verdict;
    decision.explanation = explanation;
}

// Says by how much a value was bent into the policy's range, so the audit
// shows what was asked for as well as what was applied.
QString clampSuffix(qint32 requested, qint32 clamped, QStringView unit)
{
    // Example: a request of 90000 clamped to 20000 with unit " kbps" gives " (clamped 90000 ->
    // 20000 kbps)". The unit carries its own leading space where one is wanted.
    if (requested == clamped)
        return {};
    return QStringLiteral(" (clamped %1 -> %2%3)").arg(requested).arg(clamped).arg(unit);
}

// Captions, scene overlays and replay saves: the operator decides freely; the
// AI only with the director switched on and outside observe mode.
void decideDirectorEffect(PolicyDecision &d, const GovernancePolicy &policy, const QString &subject,
                          const QString &directorOff, const QString &directorOn)
{
    // The checks run in order: an operator-like request is allowed even with the director off or
    // in observe mode.
    if (isOperatorLike(d.action.origin))
        settle(d, Verdict::Allow, requester(d.action.origin) + u' ' + subject);
    else if (!policy.aiDirector)
        settle(d, Verdict::NeedsApproval, directorOff);
    else if (policy.mode == GovernanceMode::Observe)
        settle(d, Verdict::NeedsApproval, kObserveOnly);
    else
        settle(d, Verdict::Allow, directorOn);
}

void decideBrowserSource(PolicyDecision &d)
{
    const StreamAction &a = d.action;
    // A rule may hide web content on its own but never show it.
    if (isOperatorLike(a.origin))
        settle(d, Verdict::Allow, requester(a.origin) + QStringLiteral(" browser source"));
    else if (a.type == ActionType::HideBrowserSource && a.origin == ActionOrigin::Rule)
        settle(d, Verdict::Allow, QStringLiteral("rule hid a browser source"));
    else
        settle(d, Verdict::NeedsApproval, QStringLiteral("an agent may not put web content on air without approval"));
}

void decideSceneOverlay(PolicyDecision &d, const GovernancePolicy &policy)
{
    // Case and surrounding spaces do not matter, and empty, "off" and "clear" all mean "none".
    // Example: " Be-Right-Back " becomes "be-right-back".
    QString name = d.action.target.trimmed().toLower();
    if (name.isEmpty() || name == u"off" || name == u"clear")
        name = QStringLiteral("none");
    static const QStringList presets = {QStringLiteral("none"), QStringLiteral("starting-soon"),
                                        QStringLiteral("be-right-back"), QStringLiteral("stream-ending")};
    if (!presets.contains(name)) {
        settle(d, Verdict::Deny,
               QStringLiteral("unsupported scene overlay preset; allowed: none, starting-soon, be-right-back, "
                              "stream-ending"));
        return;
    }
    // The normalised name is written back, so what runs is always one of the four presets.
    d.action.target = name;
    decideDirectorEffect(d, policy, QStringLiteral("scene overlay"),
                         QStringLiteral("AI director is off: scene overlays need approval"),
                         QStringLiteral("AI director scene overlay"));
}

// Actions that no mode holds back: privacy, on-air content and the platform
// services' own requests. Returns false for types decided elsewhere.
bool decideUngated(PolicyDecision &d, const GovernancePolicy &policy, const BroadcastState &state)
{
    StreamAction &a = d.action;
    // Directed is left out here: for unmasking, Twitch chat, the Twitch channel and YouTube, the
    // AI acting on typed instructions gets the same verdict as any other agent.
    const bool operatorOnly = a.origin == ActionOrigin::Operator;
    switch (a.type) {
    case ActionType::MaskScreen:
        // Allowed for every origin and in every mode, observe included.
        settle(d, Verdict::Allow, QStringLiteral("privacy protection is mandatory"));
        return true;
    case ActionType::UnmaskScreen:
        // An unmasked screen is refused before the origin is looked at, even for the operator.
        if (!state.masked)
            settle(d, Verdict::Deny, QStringLiteral("screen is not masked"));
        else if (operatorOnly)
            settle(d, Verdict::Allow, QStringLiteral("operator lifted the privacy mask"));
        else if (a.origin == ActionOrigin::Rule && a.actor == u"rule:privacy")
            settle(d, Verdict::Allow, QStringLiteral("protected window no longer in front"));
        else
            settle(d, Verdict::NeedsApproval,
                   QStringLiteral("only the operator may lift a privacy mask an agent did not set"));
        return true;
    case ActionType::ShowCaption:
        // The caption is cut before simplified() collapses its whitespace, so a caption of only
        // spaces ends up empty and is denied. A non-empty caption falls through to the same
        // director check as ClearCaption.
        a.target = a.target.left(kCaptionMaxUnits).simplified();
        if (a.target.isEmpty()) {
            settle(d, Verdict::Deny, QStringLiteral("empty caption"));
            return true;
        }
        [[fallthrough]];
    case ActionType::ClearCaption:
        decideDirectorEffect(d, policy, QStringLiteral("caption"),
                             QStringLiteral("AI director is off: captions need approval"),
                             QStringLiteral("AI director caption"));
        return true;
    case ActionType::ShowBrowserSource:
        // The address check trims on its own; the trimmed target is stored only after it passes. A
        // valid show then falls through, so Show and Hide share decideBrowserSource.
        if (!isAllowedBrowserSourceAddress(a.target)) {
            settle(d, Verdict::Deny, QStringLiteral("browser sources must be https:// or local"));
            return true;
        }
        a.target = a.target.trimmed();
        [[fallthrough]];
    case ActionType::HideBrowserSource:
        decideBrowserSource(d);
        return true;
    case ActionType::SendTwitchChat:
        // The message is trimmed before it is cut, so the limit counts text without surrounding
        // spaces.
        a.target = a.target.trimmed().left(kTwitchChatMaxUnits);
        if (a.target.isEmpty())
            settle(d, Verdict::Deny, QStringLiteral("empty Twitch chat message"));
        else if (operatorOnly)
            settle(d, Verdict::Allow, QStringLiteral("operator Twitch chat message"));
        else
            settle(d, Verdict::NeedsApproval, QStringLiteral("sending Twitch chat requires operator approval"));
        return true;
    case ActionType::ManageTwitchChannel:
        // The payload is the service's own JSON: passed on byte for byte, never trimmed.
        if (a.target.isEmpty() || a.target.size() > kTwitchChannelPayloadMaxUnits)
            settle(d, Verdict::Deny, QStringLiteral("invalid Twitch channel request size"));
        else if (operatorOnly)
            settle(d, Verdict::Allow, QStringLiteral("operator Twitch channel action"));
        else
            settle(d, Verdict::NeedsApproval, QStringLiteral("Twitch channel changes require operator approval"));
        return true;
    case ActionType::YouTubeAction:
        // This has the same shape as the Twitch channel case with a larger limit, and the payload
        // is likewise left untrimmed.
        if (a.target.isEmpty() || a.target.size() > kYouTubePayloadMaxUnits)
            settle(d, Verdict::Deny, QStringLiteral("invalid YouTube request size"));
        else if (operatorOnly)
            settle(d, Verdict::Allow, QStringLiteral("operator YouTube action"));
        else
            settle(d, Verdict::NeedsApproval,
                   QStringLiteral("YouTube broadcast and chat changes require operator approval"));
        return true;
    case ActionType::SetSceneOverlay:
        decideSceneOverlay(d, policy);
        return true;
    case ActionType::SaveReplay:
        decideDirectorEffect(d, policy, QStringLiteral("replay save"),
                             QStringLiteral("AI director is off: saving replay clips needs approval"),
                             QStringLiteral("AI director save replay"));
        return true;
    // False sends the action to decideGated, where mode gating applies.
    default:
        return false;
    }
}

void decideBitrate(PolicyDecision &d, const GovernancePolicy &policy)
{
    StreamAction &a = d.action;
    // Zero and negative values are refused here, because clamping would otherwise quietly turn
    // them into the floor.
    if (a.value < 1) {
        settle(d, Verdict::Deny, QStringLiteral("bitrate must be positive"));
        return;
    }
    const qint32 requested = a.value;
    // Example: with floor 500 and ceiling 8000, 12000 becomes 8000 and 300 becomes 500. If the
    // floor exceeds the ceiling, the floor wins because max is applied last.
    a.value = std::max(policy.bitrateFloorKbps, std::min(policy.bitrateCeilingKbps, requested));
    const QString s = clampSuffix(requested, a.value, u" kbps");
    const bool rule = a.origin == ActionOrigin::Rule;
    if (isOperatorLike(a.origin))
        settle(d, Verdict::Allow, requester(a.origin) + s);
    else if (rule && !policy.networkAdaptation && !policy.frameDropRecovery)
        settle(d, Verdict::NeedsApproval, QStringLiteral("adaptation rules are disabled") + s);
    else if (policy.mode == GovernanceMode::Supervised && !rule)
        settle(d, Verdict::NeedsApproval, QStringLiteral("supervised: AI bitrate changes need approval") + s);
    else
        settle(d, Verdict::Allow, QStringLiteral("within bitrate policy") + s);
}

void decideMaxFps(PolicyDecision &d, const GovernancePolicy &policy)
{
    StreamAction &a = d.action;
    const qint32 requested = a.value;
    // Unlike the bitrate, a zero or negative rate is not refused but raised to minFps.
    a.value = std::max(policy.minFps, std::min(policy.maxFps, requested));
    const QString s = clampSuffix(requested, a.value, u" fps");
    if (isOperatorLike(a.origin))
        settle(d, Verdict::Allow, requester(a.origin) + s);
    else if (policy.mode != GovernanceMode::Supervised || (a.origin == ActionOrigin::Rule && policy.frameDropRecovery))
        settle(d, Verdict::Allow, QStringLiteral("within fps policy") + s);
    else
        settle(d, Verdict::NeedsApproval, QStringLiteral("supervised: needs approval") + s);
}

void decideResolution(PolicyDecision &d, const GovernancePolicy &policy)
{
    StreamAction &a = d.action;
    const qint32 requested = a.value;
    // Example: an agent asking for 10 % with minScalePercent 50 gets 50, while the operator asking
    // for 10 % gets 25.
    const qint32 lowest = isOperatorLike(a.origin) ? kOperatorMinScalePercent : policy.minScalePercent;
    a.value = std::max(lowest, std::min(100, requested));
    const QString s = clampSuffix(requested, a.value, u"%");
    const bool rule = a.origin == ActionOrigin::Rule;
    if (isOperatorLike(a.origin))
        settle(d, Verdict::Allow, requester(a.origin) + s);
    else if (rule && !policy.networkAdaptation)
        settle(d, Verdict::NeedsApproval, QStringLiteral("network adaptation is disabled") + s);
    else if (policy.mode == GovernanceMode::Supervised && !rule)
        settle(d, Verdict::NeedsApproval, QStringLiteral("supervised: AI resolution changes need approval") + s);
    else
        settle(d, Verdict::Allow, QStringLiteral("within resolution policy") + s);
}

void decideStartPublish(PolicyDecision &d, const GovernancePolicy &policy, const BroadcastState &state)
{
    StreamAction &a = d.action;
    // An empty destination means the LAN server, and that default is written back into the action.
    if (a.target.isEmpty())
        a.target = QStringLiteral("lan");
    // Autonomous publishing covers only lan. Twitch and YouTube need the Operator origin itself,
    // so a Directed start waits for approval.
    const bool operatorOnly = a.origin == ActionOrigin::Operator;
    if (a.target == u"lan") {
        // Already-live is checked first, so even the operator is denied a second start.
        if (state.lanLive)
            settle(d, Verdict::Deny, QStringLiteral("already publishing"));
        else if (operatorOnly)
            settle(d, Verdict::Allow, QStringLiteral("operator"));
        else if (policy.mode == GovernanceMode::Autonomous && policy.autonomousPublishing)
            settle(d, Verdict::Allow, QStringLiteral("autonomous publishing enabled by policy"));
        else
            settle(d, Verdict::NeedsApproval,
                   QStringLiteral("publishing always needs approval unless autonomous publishing is enabled"));
    } else if (a.target == u"twitch") {
        if (state.twitchLive)
            settle(d, Verdict::Deny, QStringLiteral("already publishing to Twitch"));
        else if (!operatorOnly)
            settle(
                d, Verdict::NeedsApproval,
                QStringLiteral("Twitch publishing always requires operator approval; agents can never auto-approve"));
        else
            settle(d, Verdict::Allow, QStringLiteral("operator approved Twitch broadcast"));
    } else if (a.target == u"youtube") {
        if (state.youtubeLive)
            settle(d, Verdict::Deny, QStringLiteral("already sending to YouTube"));
        else if (!operatorOnly)
            settle(d, Verdict::NeedsApproval, QStringLiteral("YouTube ingest always requires operator approval"));
        else
            settle(d, Verdict::Allow, QStringLiteral("operator approved YouTube ingest"));
    } else {
        settle(d, Verdict::Deny, QStringLiteral("unsupported publish destination; only lan, twitch or youtube"));
    }
}

void decideStopPublish(PolicyDecision &d, const BroadcastState &state)
{
    const StreamAction &a = d.action;
    bool live = false;
    // An empty target means every destination and counts as live when any one of them is.
    if (a.target == u"lan")
        live = state.lanLive;
    else if (a.target == u"twitch")
        live = state.twitchLive;
    else if (a.target == u"youtube")
        live = state.youtubeLive;
    else if (a.target.isEmpty())
        live = state.lanLive || state.twitchLive || state.youtubeLive;
    else
        return settle(d, Verdict::Deny, QStringLiteral("unsupported publish destination"));

    if (!live)
        settle(d, Verdict::Deny, QStringLiteral("not publishing"));
    else if (a.origin != ActionOrigin::Operator)
        settle(d, Verdict::NeedsApproval, QStringLiteral("agents may not end a broadcast without approval"));
    else
        settle(d, Verdict::Allow, QStringLiteral("operator"));
}

// Encoder, capture and publishing changes. Observe mode turns everything
// that the operator did not ask for into a recommendation first.
void decideGated(PolicyDecision &d, const GovernancePolicy &policy, const BroadcastState &state)
{
    const StreamAction &a = d.action;
    // This runs before the type switch, so in observe mode unknown types become approval requests
    // rather than denials, and keyframe requests wait too.
    if (policy.mode == GovernanceMode::Observe && !isOperatorLike(a.origin))
        return settle(d, Verdict::NeedsApproval, kObserveOnly);

    const bool rule = a.origin == ActionOrigin::Rule;
    switch (a.type) {
    case ActionType::SetBitrate:
        return decideBitrate(d, policy);
    case ActionType::SetMaxFps:
        return decideMaxFps(d, policy);
    case ActionType::SetResolution:
        return decideResolution(d, policy);
    case ActionType::RequestKeyframe:
        return settle(d, Verdict::Allow, QStringLiteral("keyframes are harmless"));
    case ActionType::RestartCapture:
        if (isOperatorLike(a.origin))
            return settle(d, Verdict::Allow, requester(a.origin));
        if (!policy.streamRecovery)
            return settle(d, Verdict::NeedsApproval, QStringLiteral("stream recovery is disabled"));
        // In supervised mode an agent's restart waits for approval; only a rule's goes ahead.
        if (policy.mode == GovernanceMode::Supervised && !rule)
            return settle(d, Verdict::NeedsApproval,
                          QStringLiteral("supervised: only the recovery watchdog restarts on its own"));
        return settle(d, Verdict::Allow, QStringLiteral("bounded recovery"));
    case ActionType::Rollback:
        // The deny comes first for every origin, since there is nothing to roll back to.
        if (!state.knownGood)
            return settle(d, Verdict::Deny, QStringLiteral("no known-good configuration recorded yet"));
        if (isOperatorLike(a.origin))
            return settle(d, Verdict::Allow, requester(a.origin));
        if (!policy.streamRecovery)
            return settle(d, Verdict::NeedsApproval, QStringLiteral("stream recovery is disabled"));
        // Unlike a restart, an agent's rollback in supervised mode is allowed once stream recovery
        // is on.
        return settle(d, Verdict::Allow, QStringLiteral("restore last known-good configuration"));
    case ActionType::StartPublish:
        return decideStartPublish(d, policy, state);
    case ActionType::StopPublish:
        return decideStopPublish(d, state);
    default:
        return settle(d, Verdict::Deny, QStringLiteral("unknown action"));
    }
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

std::optional<qint32> integralNumber(const QJsonValue &value)
{
    // Only JSON numbers count: a numeric string such as "5" gives no value.
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // Example: 2.5, 3e10 and NaN give no value, while 7.0 gives 7. Both qint32 bounds are exactly
    // representable as doubles, so the comparison is exact.
    if (!std::isfinite(d) || std::trunc(d) != d || d < double(std::numeric_limits<qint32>::min()) ||
        d > double(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return qint32(d);
}

QString verdictName(qint32 verdict)
{
    // Any value other than the two named verdicts prints as deny.
    switch (verdict) {
    case Verdict::Allow:
        return QStringLiteral("allow");
    case Verdict::NeedsApproval:
        return QStringLiteral("needs-approval");
    default:
        return QStringLiteral("deny");
    }
}

PolicyDecision evaluateAction(const StreamAction &action, const GovernancePolicy &policy, const BroadcastState &state)
{
    PolicyDecision decision;
    decision.action = action;
    // Ungated types are settled first, so the observe-mode gate in decideGated never reaches
    // privacy, caption, overlay, replay or platform-service actions.
    if (!decideUngated(decision, policy, state))
        decideGated(decision, policy, state);
    return decision;
}

bool isAllowedBrowserSourceAddress(const QString &address)
{
    const QString url = address.trimmed();
    // The length is checked on the trimmed address, before any prefix test.
    if (url.size() > kBrowserSourceMaxUnits)
        return false;
    if (url.startsWith(u"https://") || url.startsWith(u"file:///"))
        return true;
    for (QStringView host : {QStringView(u"http://localhost"), QStringView(u"http://127.0.0.1")}) {
        if (!url.startsWith(host))
            continue;
        const QStringView rest = QStringView(url).mid(host.size());
        if (rest.isEmpty() || rest.front() == u'/' || rest.front() == u'?' || rest.front() == u'#')
            return true;
        if (rest.front() != u':')
            return false;
        // Only a port may follow the colon. "http://localhost:80@example.com/"
        // would otherwise pass, and a browser reads everything before the "@"
        // as a user name and loads the page from example.com.
        for (QChar c : rest.mid(1)) {
            if (c == u'/' || c == u'?' || c == u'#')
                return true;
            if (!isAsciiDigit(c))
                return false;
        }
        return true;
    }
    return false;
}

bool containsKeyword(const QString &text, const QStringList &keywords)
{
    return std::any_of(keywords.cbegin(), keywords.cend(), [&](const QString &keyword) {
        // Empty keywords are skipped, since every text contains the empty string.
        return !keyword.isEmpty() && text.contains(keyword, Qt::CaseInsensitive);
    });
}

QList<StreamAction> parseActionPlan(const QString &reply, QString *explanation)
{
    // Models wrap the plan in prose or code fences; take the outermost braces.
    const qsizetype open = reply.indexOf(u'{');
    const qsizetype close = reply.lastIndexOf(u'}');
    // With no brace pair, or a '}' before the first '{', the whole trimmed reply becomes the
    // explanation and no actions come back.
    if (open < 0 || open >= close) {
        if (explanation)
            *explanation = reply.trimmed();
        return {};
    }

    QJsonParseError error;
    // Example: "Sure: {\"actions\":[]} done" parses the text between the first '{' and the last
    // '}'. A stray '}' later in the prose makes the parse fail, and an empty object is used
    // instead.
    const QJsonDocument document = QJsonDocument::fromJson(reply.mid(open, close - open + 1).toUtf8(), &error);
    const QJsonObject plan =
        (error.error == QJsonParseError::NoError && document.isObject()) ? document.object() : QJsonObject();

    if (explanation) {
        const QJsonValue text = plan.value(u"explanation");
        *explanation = text.isString() ? text.toString() : reply.trimmed();
    }

    QList<StreamAction> actions;
    const QJsonArray items = plan.value(u"actions").toArray();
    for (const QJsonValue &item : items) {
        const QJsonObject entry = item.toObject();
        StreamAction action;
        // Entries with an unknown or missing type name are skipped without discarding the rest of
        // the plan.
        if (!actionTypeFromName(entry.value(u"type").toString(), action.type))
            continue;
        // A missing, fractional or out-of-range value becomes 0, which later checks such as the
        // bitrate's positivity deny.
        action.value = integralNumber(entry.value(u"value")).value_or(0);
        action.target = entry.value(u"target").toString();
        action.reason = entry.value(u"reason").toString();
        // The origin is never read from the reply: every parsed action is marked Agent, so a model
        // cannot claim the operator's rights.
        action.origin = ActionOrigin::Agent;
        actions.append(action);
    }
    return actions;
}
