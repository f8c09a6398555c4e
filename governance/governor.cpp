#include "governance/governor.h"

#include "core/secrets.h"
#include "governance/auditlog.h"
#include "governance/governorclock.h"
#include "governance/governorpeers.h"
#include "governance/qualitypreset.h"
#include "host/foregroundwindow.h"
#include "platforms/obswebsocket.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace {

constexpr qint32 kMaxCeilingKbps = 50000;
constexpr qint32 kUnknownType = -1; // audited as "Unknown"
const QString kCustomPreset = QStringLiteral("Custom");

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

bool isQualityType(qint32 type)
{
    return type == ActionType::SetBitrate || type == ActionType::SetMaxFps || type == ActionType::SetResolution;
}

StreamAction operatorRequest(qint32 type, qint32 value, const QString &target, const QString &reason)
{
    StreamAction action;
    action.type = type;
    action.value = value;
    action.target = target;
    action.reason = reason;
    action.origin = ActionOrigin::Operator;
    action.actor = QStringLiteral("operator");
    return action;
}

} // namespace

QString Governor::dataFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

Governor::Governor(QObject *parent) : ActionGate(parent), m_clock(std::make_shared<GovernorClock>())
{
    const QDir folder(dataFolder());
    m_auditLog = std::make_unique<AuditLog>(folder.filePath(QStringLiteral("tavrelstream-audit.jsonl")));

    m_preferences = new LearnedPreferences(this);
    m_preferences->setFilePath(folder.filePath(QStringLiteral("tavrelstream-preferences.json")));
    connect(m_preferences, &LearnedPreferences::preferencesChanged, this, &Governor::preferencesChanged);
    m_preferences->load();

    m_lastTickMs = m_clock->monotonicMs();
    m_session.startUtc = m_clock->utcNow();
    m_session.startMonotonicMs = m_lastTickMs;

    // The session ends with the application, while the links it reads are still alive.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Governor::finishSession);

    // A protected window coming to the front is masked at once, not at the
    // next tick: two seconds of a password manager on air are too many.
    // Lifting the mask waits for the tick.
    m_foreground = new ForegroundWindow({}, this);
    connect(m_foreground, &ForegroundWindow::changed, this, [this] { runPrivacyRule(false); });

    m_tickTimer = new QTimer(this);
    m_tickTimer->setInterval(kTickIntervalMs);
    connect(m_tickTimer, &QTimer::timeout, this, &Governor::tick);
    m_tickTimer->start();
}

Governor::~Governor() = default;

void Governor::setClock(std::shared_ptr<const GovernorClock> clock)
{
    m_clock = std::move(clock);
    m_lastTickMs = m_clock->monotonicMs();
    m_session.startUtc = m_clock->utcNow();
    m_session.startMonotonicMs = m_lastTickMs;
}

void Governor::stopTickTimerForTesting()
{
    m_tickTimer->stop();
}

// ---- Links ------------------------------------------------------------------

template <typename T> void Governor::relink(QPointer<T> &link, T *object)
{
    if (link == object)
        return;
    link = object;
    emit wiringChanged();
}

void Governor::setCapture(DesktopDuplicator *capture)
{
    relink(m_capture, capture);
}

void Governor::setLiveEncoder(StreamEncoder *encoder)
{
    relink(m_liveEncoder, encoder);
}

void Governor::setServer(StreamServer *server)
{
    relink(m_server, server);
}

void Governor::setAi(LocalAi *ai)
{
    if (m_ai == ai)
        return;
    // A request to the previous AI never calls back once that object is gone
    // and belongs to nobody once the link moved on: without this the advisor
    // and the director would wait for it for good.
    abandonAiRequests();
    disconnect(m_aiGone);
    m_ai = ai;
    if (ai)
        m_aiGone = connect(ai, &QObject::destroyed, this, &Governor::abandonAiRequests);
    emit wiringChanged();
}

ObsWebSocket *Governor::obs() const
{
    return m_obs;
}

void Governor::setObs(ObsWebSocket *obs)
{
    relink(m_obs, obs);
}

void Governor::setTwitchAuth(TwitchAuth *auth)
{
    relink(m_twitchAuth, auth);
}

void Governor::setTwitchPublish(QObject *publisher)
{
    relink(m_twitchPublish, publisher);
}

TwitchChat *Governor::twitchChat() const
{
    return m_twitchChat;
}

void Governor::setTwitchChat(TwitchChat *chat)
{
    relink(m_twitchChat, chat);
}

TwitchChannel *Governor::twitchChannel() const
{
    return m_twitchChannel;
}

void Governor::setTwitchChannel(TwitchChannel *channel)
{
    relink(m_twitchChannel, channel);
}

YouTubeService *Governor::youtubeService() const
{
    return m_youtubeService;
}

void Governor::setYoutubeService(YouTubeService *service)
{
    relink(m_youtubeService, service);
}

void Governor::setYoutubePublish(YouTubePublish *publisher)
{
    relink(m_youtubePublish, publisher);
}

void Governor::setReplayBuffer(ReplayBuffer *buffer)
{
    relink(m_replayBuffer, buffer);
}

// ---- Policy -----------------------------------------------------------------

void Governor::setMode(int mode)
{
    mode = std::clamp(mode, int(GovernanceMode::Observe), int(GovernanceMode::Autonomous));
    if (mode == m_policy.mode)
        return;
    m_policy.mode = mode;
    recordPolicyEdit(QStringLiteral("mode"));
}

void Governor::setBitrateCeilingKbps(int kbps)
{
    kbps = std::max(std::min(kbps, kMaxCeilingKbps), m_policy.bitrateFloorKbps);
    if (kbps == m_policy.bitrateCeilingKbps)
        return;
    m_policy.bitrateCeilingKbps = kbps;
    recordPolicyEdit(QStringLiteral("bitrateCeilingKbps"));
    if (m_liveEncoder && kbps < m_liveEncoder->bitrateKbps()) {
        StreamAction lower;
        lower.type = ActionType::SetBitrate;
        lower.value = kbps;
        lower.reason = QStringLiteral("new ceiling below current bitrate");
        lower.origin = ActionOrigin::Rule;
        lower.actor = QStringLiteral("rule:policy");
        submit(lower);
    }
}

// The switches write a policy line on every write, even of the same value:
// the audit shows each time somebody touched them.
void Governor::setFrameDropRecovery(bool on)
{
    m_policy.frameDropRecovery = on;
    recordPolicyEdit(QStringLiteral("frameDropRecovery"));
}

void Governor::setNetworkAdaptation(bool on)
{
    m_policy.networkAdaptation = on;
    recordPolicyEdit(QStringLiteral("networkAdaptation"));
}

void Governor::setStreamRecovery(bool on)
{
    m_policy.streamRecovery = on;
    recordPolicyEdit(QStringLiteral("streamRecovery"));
}

void Governor::setAutonomousPublishing(bool on)
{
    m_policy.autonomousPublishing = on;
    recordPolicyEdit(QStringLiteral("autonomousPublishing"));
}

void Governor::setAiAdvisor(bool on)
{
    m_aiAdvisor = on;
    recordPolicyEdit(QStringLiteral("aiAdvisor"));
}

void Governor::setAiDirector(bool on)
{
    m_policy.aiDirector = on;
    recordPolicyEdit(QStringLiteral("aiDirector"));
}

void Governor::setLiveDirector(bool on)
{
    if (on == m_liveDirector)
        return;
    m_liveDirector = on;
    m_directorTicks = 9; // the first pass comes with the next tick
    emit directorChanged();
}

void Governor::recordPolicyEdit(const QString &field)
{
    m_auditLog->writePolicy(field, policyToJson(m_policy), m_clock->utcNow());
    emit policyChanged();
}

QString Governor::exportPolicy() const
{
    QJsonObject json = policyToJson(m_policy);
    json.insert(QStringLiteral("aiAdvisor"), m_aiAdvisor);
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Indented));
}

// ---- Lists ------------------------------------------------------------------

QVariantList Governor::pending() const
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

QVariantList Governor::audit() const
{
    return m_auditLog->entries();
}

QString Governor::auditPath() const
{
    return QFileInfo(m_auditLog->path()).absoluteFilePath();
}

const QHash<QString, int> &Governor::verdictCounts() const
{
    return m_auditLog->verdictCounts();
}

void Governor::writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied)
{
    m_auditLog->writeAction(action, verdict, explanation, applied, modeName(m_policy.mode), m_telemetry,
                            m_clock->utcNow());
    emit auditChanged();
}

// ---- Deciding ---------------------------------------------------------------

BroadcastState Governor::broadcastState() const
{
    BroadcastState state;
    state.masked = m_capture && m_capture->privacyMask();
    state.lanLive = m_server && m_server->running();
    if (const auto twitch = GovernorPeers::publisherState(m_twitchPublish, true))
        state.twitchLive = twitch->publishing;
    state.youtubeLive = m_youtubePublish && m_youtubePublish->publishing();
    state.knownGood = m_knownGood;
    return state;
}

PolicyDecision Governor::decide(const StreamAction &action) const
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

int Governor::submit(const StreamAction &action)
{
    const PolicyDecision decision = decide(action);
    const StreamAction &decided = decision.action;
    switch (decision.verdict) {
    case Verdict::Allow:
        writeAction(decided, QStringLiteral("allow"), decision.explanation, execute(decided));
        return Verdict::Allow;
    case Verdict::NeedsApproval: {
        // One request of a kind per requester waits: type, value and actor
        // make it the same, whatever its target, reason or origin. An agent
        // asking again in other words (another chat text, another
        // destination) is not heard again until the operator has decided.
        const bool waiting = std::any_of(m_pending.cbegin(), m_pending.cend(), [&](const PendingAction &p) {
            return p.action.type == decided.type && p.action.value == decided.value && p.action.actor == decided.actor;
        });
        if (waiting)
            return Verdict::NeedsApproval;
        if (m_pending.size() >= kMaxPending) {
            writeAction(decided, QStringLiteral("deny"), QStringLiteral("too many actions waiting for approval"),
                        false);
            return Verdict::Deny;
        }
        m_pending.append({m_nextPendingId++, decided, decision.explanation});
        writeAction(decided, QStringLiteral("needs-approval"), decision.explanation, false);
        emit pendingChanged();
        return Verdict::NeedsApproval;
    }
    default:
        writeAction(decided, QStringLiteral("deny"), decision.explanation, false);
        return Verdict::Deny;
    }
}

void Governor::approve(int id)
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
    writeAction(decision.action, QStringLiteral("approved"), decision.explanation, execute(decision.action));
    m_preferences->learn(QStringLiteral("approved"), decision.action);
    m_preferences->save();
}

void Governor::deny(int id)
{
    const auto it =
        std::find_if(m_pending.begin(), m_pending.end(), [id](const PendingAction &p) { return p.id == id; });
    if (it == m_pending.end())
        return;
    const StreamAction action = it->action;
    m_pending.erase(it);
    writeAction(action, QStringLiteral("rejected"), QStringLiteral("operator rejected"), false);
    m_preferences->learn(QStringLiteral("rejected"), action);
    m_preferences->save();
    emit pendingChanged();
}

void Governor::refuseUnknown(const QString &explanation)
{
    StreamAction unknown;
    unknown.type = kUnknownType;
    unknown.origin = ActionOrigin::Operator;
    writeAction(unknown, QStringLiteral("deny"), explanation, false);
}

void Governor::operatorAction(const QString &type, int value, const QString &target)
{
    qint32 id = kUnknownType;
    if (!actionTypeFromName(type, id)) {
        refuseUnknown(QStringLiteral("unknown action ") + type);
        return;
    }
    const StreamAction action = operatorRequest(id, value, target, QStringLiteral("operator request"));
    if (submit(action) != Verdict::Allow)
        return;
    m_preferences->learn(QStringLiteral("manual"), action);
    m_preferences->save();
    if (!isQualityType(id))
        return;
    m_networkRule.releaseHold();
    if (m_qualityPreset != kCustomPreset) {
        m_qualityPreset = kCustomPreset;
        emit qualityPresetChanged();
    }
}

void Governor::operatorAction(const QString &type, int value)
{
    operatorAction(type, value, QString());
}

void Governor::operatorAction(const QString &type)
{
    operatorAction(type, 0, QString());
}

// ---- Quality presets --------------------------------------------------------

QVariantList Governor::presetList() const
{
    QVariantList list;
    for (const QualityPreset &preset : qualityPresets()) {
        list.append(QVariantMap{
            {QStringLiteral("name"), preset.name},
            {QStringLiteral("fps"), preset.fps},
            {QStringLiteral("kbps"), preset.kbps},
            {QStringLiteral("scale"), preset.scale},
            {QStringLiteral("hint"), preset.hint},
        });
    }
    return list;
}

bool Governor::applyPreset(const QString &name)
{
    const QualityPreset *preset = findQualityPreset(name);
    if (!preset) {
        StreamAction unknown;
        unknown.type = kUnknownType;
        unknown.origin = ActionOrigin::Operator;
        unknown.actor = QStringLiteral("operator");
        writeAction(unknown, QStringLiteral("deny"), QStringLiteral("unknown preset ") + name, false);
        return false;
    }
    // Raised directly: the property's write would also lower the encoder as
    // "rule:policy", which a raise never needs.
    if (m_policy.bitrateCeilingKbps < preset->kbps) {
        m_policy.bitrateCeilingKbps = preset->kbps;
        recordPolicyEdit(QStringLiteral("bitrateCeilingKbps"));
    }
    const QString reason = QStringLiteral("quality preset %1").arg(preset->name);
    const StreamAction steps[] = {
        operatorRequest(ActionType::SetMaxFps, preset->fps, QString(), reason),
        operatorRequest(ActionType::SetBitrate, preset->kbps, QString(), reason),
        operatorRequest(ActionType::SetResolution, preset->scale, QString(), reason),
    };
    bool allAllowed = true;
    for (const StreamAction &step : steps) {
        if (submit(step) == Verdict::Allow)
            m_preferences->learn(QStringLiteral("manual"), step);
        else
            allAllowed = false;
    }
    m_preferences->save();
    m_networkRule.releaseHold();
    m_qualityPreset = allAllowed ? preset->name : kCustomPreset;
    emit qualityPresetChanged();
    return allAllowed;
}

void Governor::forgetPreferences()
{
    m_preferences->forget();
}
