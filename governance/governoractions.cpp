#include "governance/governoractions.h"

#include "capture/desktopduplicator.h"
#include "core/secrets.h"
#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/twitchpublish.h"
#include "delivery/youtubepublish.h"
#include "governance/auditlog.h"
#include "governance/governorclock.h"
#include "governance/governorlinks.h"
#include "governance/learnedpreferences.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace {

const QString kOverlayPath = QStringLiteral(":/assets/premium/overlays/%1.png");

// Types whose target goes on air or into a public chat as it stands.
bool targetGoesOnAir(qint32 type)
{
    return type == ActionType::ShowCaption || type == ActionType::SendTwitchChat ||
           type == ActionType::ShowBrowserSource;
}

bool holdsSecret(const QString &text)
{
    return !text.isEmpty() && redactSecrets(text) != text;
}

// The policy's words, then what came of the action: "operator replay save:
// Saved replay (30s) to …".
QString withOutcome(const QString &explanation, const QString &outcome)
{
    return explanation + QStringLiteral(": ") + outcome;
}

} // namespace

GovernorActions::GovernorActions(const GovernorLinks &links, const GovernancePolicy &policy,
                                 const std::shared_ptr<const GovernorClock> &clock, const QVariantMap &telemetry,
                                 LearnedPreferences &preferences, const QString &auditFilePath, QObject *parent)
    : QObject(parent), m_links(links), m_policy(policy), m_clock(clock), m_telemetry(telemetry),
      m_preferences(preferences), m_auditLog(std::make_unique<AuditLog>(auditFilePath))
{
}

GovernorActions::~GovernorActions() = default;

// ---- Lists ------------------------------------------------------------------

QVariantList GovernorActions::pending() const
{
    QVariantList list;
    list.reserve(m_pending.size());
    for (const PendingAction &entry : m_pending) {
        const StreamAction &a = entry.action;
        list.append(QVariantMap{
            {QStringLiteral("id"), entry.id},
            {QStringLiteral("type"), actionTypeName(a.type)},
            {QStringLiteral("value"), a.value},
            {QStringLiteral("target"), redactSecrets(a.target)},
            {QStringLiteral("origin"), a.actor},
            {QStringLiteral("why"), redactSecrets(a.reason)},
            {QStringLiteral("policy"), redactSecrets(entry.explanation)},
        });
    }
    return list;
}

QVariantList GovernorActions::audit() const
{
    return m_auditLog->entries();
}

QString GovernorActions::auditPath() const
{
    return QFileInfo(m_auditLog->path()).absoluteFilePath();
}

const QHash<QString, int> &GovernorActions::verdictCounts() const
{
    return m_auditLog->verdictCounts();
}

void GovernorActions::writeAction(const StreamAction &action, const QString &verdict, const QString &explanation,
                                  bool applied)
{
    m_auditLog->writeAction(action, verdict, explanation, applied, modeName(m_policy.mode), m_telemetry,
                            m_clock->utcNow(), m_clock->monotonicMs());
    emit auditChanged();
}

void GovernorActions::flushAuditRepeats()
{
    m_auditLog->flushRepeats(m_clock->utcNow(), m_clock->monotonicMs());
}

void GovernorActions::writePolicy(const QString &field, const QJsonObject &policy)
{
    m_auditLog->writePolicy(field, policy, m_clock->utcNow());
}

// ---- Deciding ---------------------------------------------------------------

BroadcastState GovernorActions::broadcastState() const
{
    BroadcastState state;
    state.masked = m_links.capture && m_links.capture->privacyMask();
    state.lanLive = m_links.server && m_links.server->running();
    state.twitchLive = m_links.twitchPublish && m_links.twitchPublish->publishing();
    state.youtubeLive = m_links.youtubePublish && m_links.youtubePublish->publishing();
    state.knownGood = m_knownGood;
    return state;
}

PolicyDecision GovernorActions::decide(const StreamAction &action) const
{
    PolicyDecision decision = evaluateAction(action, m_policy, broadcastState());
    // The operator approves what the panel shows, which is redacted: the raw
    // text, secret and all, would be what goes on air. The request as asked
    // is checked too, since a caption cut to length may keep half a secret.
    if (decision.verdict != Verdict::Deny && targetGoesOnAir(decision.action.type) &&
        (holdsSecret(action.target) || holdsSecret(decision.action.target))) {
        decision.verdict = Verdict::Deny;
        decision.explanation = QStringLiteral("target contains a secret or stream key");
    }
    return decision;
}

int GovernorActions::submit(const StreamAction &action, QString *explanation, OutcomeHandler settled)
{
    const PolicyDecision decision = decide(action);
    const StreamAction &decided = decision.action;
    const auto answer = [explanation](int verdict, const QString &why) {
        if (explanation)
            *explanation = redactSecrets(why);
        return verdict;
    };
    switch (decision.verdict) {
    case Verdict::Allow:
        run(decided, QStringLiteral("allow"), decision.explanation, settled);
        return answer(Verdict::Allow, decision.explanation);
    case Verdict::NeedsApproval: {
        // One request of a kind per requester waits: type, value and actor
        // make it the same, whatever its target, reason or origin. An agent
        // asking again in other words (another chat text, another
        // destination) is not heard again until the operator has decided.
        const bool waiting = std::any_of(m_pending.cbegin(), m_pending.cend(), [&](const PendingAction &p) {
            return p.action.type == decided.type && p.action.value == decided.value && p.action.actor == decided.actor;
        });
        if (waiting) {
            if (settled)
                settled(ActionOutcome{Verdict::NeedsApproval, false, false, {}});
            return answer(Verdict::NeedsApproval, decision.explanation);
        }
        if (m_pending.size() >= kMaxPending) {
            const QString full = QStringLiteral("too many actions waiting for approval");
            writeOutcome(decided, Verdict::Deny, QStringLiteral("deny"), full, false, settled);
            return answer(Verdict::Deny, full);
        }
        m_pending.append({m_nextPendingId++, decided, decision.explanation});
        writeOutcome(decided, Verdict::NeedsApproval, QStringLiteral("needs-approval"), decision.explanation, false,
                     settled);
        emit pendingChanged();
        return answer(Verdict::NeedsApproval, decision.explanation);
    }
    default:
        writeOutcome(decided, Verdict::Deny, QStringLiteral("deny"), decision.explanation, false, settled);
        return answer(Verdict::Deny, decision.explanation);
    }
}

void GovernorActions::writeOutcome(const StreamAction &action, qint32 code, const QString &verdict,
                                   const QString &explanation, bool applied, const OutcomeHandler &settled)
{
    writeAction(action, verdict, explanation, applied);
    if (settled)
        settled(ActionOutcome{code, applied, true,
                              m_auditLog->entries().first().toMap().value(QStringLiteral("text")).toString()});
}

void GovernorActions::run(const StreamAction &action, const QString &verdict, const QString &explanation,
                          const OutcomeHandler &settled)
{
    if (action.type == ActionType::SaveReplay)
        saveReplay(action, verdict, explanation, settled);
    else
        writeOutcome(action, Verdict::Allow, verdict, explanation, execute(action), settled);
}

// Always to the buffer's own location: the target is never a file path.
void GovernorActions::saveReplay(const StreamAction &action, const QString &verdict, const QString &explanation,
                                 const OutcomeHandler &settled)
{
    ReplayBuffer *buffer = m_links.replayBuffer;
    if (!buffer) {
        writeOutcome(action, Verdict::Allow, verdict, withOutcome(explanation, QStringLiteral("no replay buffer")),
                     false, settled);
        return;
    }
    // The AI on its own saves only seconds no clip holds yet: a model that
    // asks at every pass writes the stream once at most, not the whole
    // window again each time.
    const ReplayBuffer::Span span =
        action.origin == ActionOrigin::Agent ? ReplayBuffer::Span::Unsaved : ReplayBuffer::Span::Window;
    if (buffer->save(QString(), span).isEmpty()) {
        // Refused at once (nothing buffered, nothing new, no folder to
        // write in): the buffer's words say why.
        writeOutcome(action, Verdict::Allow, verdict, withOutcome(explanation, buffer->status()), false, settled);
        return;
    }
    // Written on a thread of the buffer's own: the line and the answer wait
    // for the writing to end, or for the buffer to go away.
    struct Wait
    {
        QMetaObject::Connection ended;
        QMetaObject::Connection gone;
        bool over = false;
    };
    const auto wait = std::make_shared<Wait>();
    const auto finish = [this, wait, action, verdict, explanation, settled](bool saved, const QString &how) {
        if (std::exchange(wait->over, true))
            return;
        disconnect(wait->ended);
        disconnect(wait->gone);
        writeOutcome(action, Verdict::Allow, verdict, withOutcome(explanation, how), saved, settled);
    };
    wait->ended = connect(buffer, &ReplayBuffer::stateChanged, this, [buffer, finish] {
        if (buffer->state() != ReplayBuffer::State::Saving)
            finish(buffer->state() == ReplayBuffer::State::Saved, buffer->status());
    });
    // The outcome is dropped with the buffer: whether the clip is whole is not known.
    wait->gone = connect(buffer, &QObject::destroyed, this, [finish] {
        finish(false, QStringLiteral("the replay buffer closed before the clip was written"));
    });
}

void GovernorActions::recordApplied(const StreamAction &action, bool maskedBefore)
{
    BroadcastState before = broadcastState();
    before.masked = maskedBefore;
    const PolicyDecision decision = evaluateAction(action, m_policy, before);
    const bool allowed = decision.verdict == Verdict::Allow;
    if (allowed && decision.action.type == ActionType::UnmaskScreen)
        m_privacyRuleMasked = false; // as running it would
    writeAction(decision.action, verdictName(decision.verdict), decision.explanation, allowed && m_links.capture);
}

void GovernorActions::approve(int id)
{
    const auto it =
        std::find_if(m_pending.begin(), m_pending.end(), [id](const PendingAction &p) { return p.id == id; });
    if (it == m_pending.end())
        return;
    StreamAction action = it->action;
    m_pending.erase(it);
    emit pendingChanged();

    // Decided again as the operator's own request, on the broadcast as it is now.
    action.origin = ActionOrigin::Operator;
    const PolicyDecision decision = decide(action);
    if (decision.verdict != Verdict::Allow) {
        writeAction(decision.action, QStringLiteral("approval-failed"), decision.explanation, false);
        return;
    }
    run(decision.action, QStringLiteral("approved"), decision.explanation, {});
    m_preferences.learn(QStringLiteral("approved"), decision.action);
    m_preferences.save();
}

void GovernorActions::deny(int id)
{
    const auto it =
        std::find_if(m_pending.begin(), m_pending.end(), [id](const PendingAction &p) { return p.id == id; });
    if (it == m_pending.end())
        return;
    const StreamAction action = it->action;
    m_pending.erase(it);
    writeAction(action, QStringLiteral("rejected"), QStringLiteral("operator rejected"), false);
    m_preferences.learn(QStringLiteral("rejected"), action);
    m_preferences.save();
    emit pendingChanged();
}

// ---- Executing --------------------------------------------------------------

bool GovernorActions::startPublish(const QString &target)
{
    if (target == u"twitch")
        return m_links.twitchPublish && m_links.twitchPublish->start();
    if (target == u"youtube")
        return m_links.youtubePublish && m_links.youtubePublish->start();
    return m_links.server && m_links.server->start();
}

bool GovernorActions::stopPublish(const QString &target)
{
    if (target == u"twitch")
        return stopTwitch();
    if (target == u"youtube")
        return stopYouTube();
    bool reached = false;
    if (m_links.server) {
        m_links.server->stop();
        reached = true;
    }
    if (target.isEmpty()) {
        reached = stopTwitch() || reached;
        reached = stopYouTube() || reached;
    }
    return reached;
}

bool GovernorActions::stopTwitch()
{
    if (!m_links.twitchPublish)
        return false;
    m_links.twitchPublish->stop();
    return true;
}

bool GovernorActions::stopYouTube()
{
    if (!m_links.youtubePublish)
        return false;
    m_links.youtubePublish->stop();
    return true;
}

void GovernorActions::setSceneOverlayTo(const QString &name)
{
    m_sceneOverlay = name.isEmpty() ? QStringLiteral("none") : name;
    if (m_links.capture)
        m_links.capture->setSceneOverlay(m_sceneOverlay == u"none" ? QString() : kOverlayPath.arg(m_sceneOverlay));
    emit onAirChanged();
}

void GovernorActions::recordKnownGood()
{
    m_knownGood = true;
    m_knownGoodBitrateKbps = m_links.liveEncoder ? m_links.liveEncoder->bitrateKbps() : 0;
    m_knownGoodMaxFps = m_links.capture ? m_links.capture->maxFps() : 0;
}

// Runs a decided action on its object. True when it reached a wired object
// and, where the object answers at once, that answer was success. A
// replay clip is saveReplay's: its outcome comes later.
bool GovernorActions::execute(const StreamAction &action)
{
    switch (action.type) {
    case ActionType::SetBitrate:
        if (!m_links.liveEncoder)
            return false;
        m_links.liveEncoder->setBitrateKbps(action.value);
        m_lastAppliedBitrateKbps = action.value;
        return true;
    case ActionType::SetMaxFps:
        if (!m_links.capture)
            return false;
        m_links.capture->setMaxFps(action.value);
        return true;
    case ActionType::RequestKeyframe:
        if (!m_links.liveEncoder)
            return false;
        m_links.liveEncoder->requestKeyframe();
        return true;
    case ActionType::MaskScreen:
        if (!m_links.capture)
            return false;
        m_links.capture->setPrivacyMask(true);
        return true;
    case ActionType::UnmaskScreen:
        m_privacyRuleMasked = false;
        if (!m_links.capture)
            return false;
        m_links.capture->setPrivacyMask(false);
        return true;
    case ActionType::RestartCapture:
        if (!m_links.capture)
            return false;
        m_links.capture->setActive(false);
        m_links.capture->setActive(true);
        return true;
    case ActionType::StartPublish:
        return startPublish(action.target);
    case ActionType::StopPublish:
        return stopPublish(action.target);
    case ActionType::Rollback: {
        bool reached = false;
        // Kept within the policy as the engine would keep a SetBitrate: the
        // recorded value may predate a lower ceiling.
        if (m_links.liveEncoder && m_knownGoodBitrateKbps > 0) {
            const qint32 kbps =
                std::clamp(m_knownGoodBitrateKbps, m_policy.bitrateFloorKbps, m_policy.bitrateCeilingKbps);
            m_links.liveEncoder->setBitrateKbps(kbps);
            m_lastAppliedBitrateKbps = kbps;
            reached = true;
        }
        if (m_links.capture && m_knownGoodMaxFps > 0) {
            m_links.capture->setMaxFps(std::clamp(m_knownGoodMaxFps, m_policy.minFps, m_policy.maxFps));
            reached = true;
        }
        return reached;
    }
    case ActionType::SetResolution:
        if (!m_links.liveEncoder)
            return false;
        m_links.liveEncoder->setScalePercent(action.value);
        return true;
    case ActionType::ShowCaption:
        // Shown over the preview by the interface, sent to the viewers as text; never drawn into the frame.
        m_caption = action.target;
        if (m_links.server)
            m_links.server->broadcastText(QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("caption"), m_caption}}).toJson(QJsonDocument::Compact)));
        emit onAirChanged();
        return true;
    case ActionType::ClearCaption:
        m_caption.clear();
        if (m_links.server)
            m_links.server->broadcastText(QStringLiteral("{\"caption\":\"\"}"));
        emit onAirChanged();
        return true;
    case ActionType::ShowBrowserSource:
        // The interface renders the page and feeds it to the capture's browser layer.
        m_browserSource = action.target;
        emit onAirChanged();
        return true;
    case ActionType::HideBrowserSource:
        m_browserSource.clear();
        emit onAirChanged();
        if (m_links.capture)
            m_links.capture->setBrowserLayer(QImage());
        return true;
    case ActionType::SendTwitchChat:
        if (!m_links.twitchChat)
            return false;
        m_links.twitchChat->sendChatMessage(action.target);
        return true;
    case ActionType::ManageTwitchChannel:
        if (!m_links.twitchChannel)
            return false;
        m_links.twitchChannel->executeApproved(action.target);
        return true;
    case ActionType::YouTubeAction:
        if (!m_links.youtubeService)
            return false;
        m_links.youtubeService->executeApproved(action.target);
        return true;
    case ActionType::SetSceneOverlay:
        setSceneOverlayTo(action.target);
        return m_links.capture != nullptr;
    default:
        return false;
    }
}
