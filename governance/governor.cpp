/*
 * Implements the Governor as a thin face over its parts. The constructor builds the preferences,
 * GovernorActions, GovernorSession, GovernorTools, GovernorAi and GovernorTick in that order, and
 * each of them reads the links, policy, clock and telemetry held here. Link setters swap QPointers
 * and announce wiringChanged. Policy setters edit m_policy and record each edit as a policy line.
 * Operator requests and presets go through GovernorActions and teach LearnedPreferences what was
 * allowed. The remaining methods forward to the part that owns the work.
 */
#include "governance/governor.h"

#include "core/secrets.h"
#include "governance/governorai.h"
#include "governance/governorclock.h"
#include "governance/governortick.h"
#include "governance/governortools.h"
#include "governance/qualitypreset.h"
#include "host/foregroundwindow.h"
#include "platforms/obswebsocket.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// Upper clamp of setBitrateCeilingKbps; the policy floor still wins over it.
constexpr qint32 kMaxCeilingKbps = 50000;
// Type of every refusal that never reached the policy engine: unknown action names, unknown
// presets and refused remote requests.
constexpr qint32 kUnknownType = -1; // audited as "Unknown"
const QString kCustomPreset = QStringLiteral("Custom");

// An allowed operator change of any of these releases the tick's quality hold and marks the preset
// as Custom.
bool isQualityType(qint32 type)
{
    return type == ActionType::SetBitrate || type == ActionType::SetMaxFps || type == ActionType::SetResolution;
}

// Builds an operator-origin action; tryOperatorAction and applyPreset both use it, so their audit
// lines share origin and actor.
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

Governor::Governor(QObject *parent) : ActionGate(parent), m_clock(std::make_shared<GovernorClock>())
{
    const QDir folder(GovernorSession::dataFolder());
    // Parented to this Governor, so Qt deletes it; GovernorActions and the later parts are handed
    // a reference to it.
    m_preferences = new LearnedPreferences(this);
    m_actions = std::make_unique<GovernorActions>(m_links, m_policy, m_clock, m_telemetry, *m_preferences,
                                                  folder.filePath(QStringLiteral("tavrelstream-audit.jsonl")));
    // The path is set before load, and the signal is connected before load, so a load that changes
    // the preferences is announced.
    m_preferences->setFilePath(folder.filePath(QStringLiteral("tavrelstream-preferences.json")));
    connect(m_preferences, &LearnedPreferences::preferencesChanged, this, &Governor::preferencesChanged);
    m_preferences->load();

    connect(m_actions.get(), &GovernorActions::pendingChanged, this, &Governor::pendingChanged);
    connect(m_actions.get(), &GovernorActions::auditChanged, this, &Governor::auditChanged);
    connect(m_actions.get(), &GovernorActions::onAirChanged, this, &Governor::directorChanged);
    m_session = std::make_unique<GovernorSession>(m_links, m_clock, m_telemetry, *m_actions);
    m_tools = std::make_unique<GovernorTools>(m_links, m_policy, m_telemetry, *m_preferences, *m_actions, *m_session);
    m_aiRuns =
        std::make_unique<GovernorAi>(m_links, m_policy, m_telemetry, *m_preferences, *m_actions, *m_session, *m_tools);
    connect(m_aiRuns.get(), &GovernorAi::explanationChanged, this, &Governor::explanationChanged);
    connect(m_aiRuns.get(), &GovernorAi::directorChanged, this, &Governor::directorChanged);

    // One instant feeds both the session start and the tick's reference time.
    const qint64 nowMs = m_clock->monotonicMs();
    m_session->restart(m_clock->utcNow(), nowMs);

    // The session ends with the application, while the links it reads are still alive.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Governor::finishSession);

    // Made last because it reads the actions, the session and the AI runs; being declared last, it
    // is also destroyed first.
    m_tick = std::make_unique<GovernorTick>(tickIntervalMs(), m_links, m_policy, m_clock, m_telemetry, *m_actions,
                                            *m_session, *m_aiRuns);
    m_tick->setReferenceMs(nowMs);
    connect(m_tick.get(), &GovernorTick::telemetryChanged, this, &Governor::telemetryChanged);
}

Governor::~Governor() = default;

int Governor::tickIntervalMs()
{
    bool ok = false;
    const int testMs = qEnvironmentVariableIntValue("TAVREL_TEST_GOVERNOR_TICK_MS", &ok);
    // Example: a value of 500 gives 500 ms; 50, 5000, a non-number or no variable give 2000.
    return ok && testMs >= 100 && testMs <= kTickIntervalMs ? testMs : kTickIntervalMs;
}

bool Governor::privacyRuleSeesWindows()
{
    return ForegroundWindow::seesWindows();
}

void Governor::setClock(std::shared_ptr<const GovernorClock> clock)
{
    m_clock = std::move(clock);
    // The new clock's now resets both the tick's reference and the session start, as the
    // constructor does.
    const qint64 nowMs = m_clock->monotonicMs();
    m_tick->setReferenceMs(nowMs);
    m_session->restart(m_clock->utcNow(), nowMs);
}

void Governor::stopTickTimerForTesting()
{
    m_tick->stopTimer();
}

void Governor::setProcDirForTesting(const QByteArray &procDir)
{
    m_tick->setProcDir(procDir);
}

// ---- Links ------------------------------------------------------------------

template <typename T> void Governor::relink(QPointer<T> &link, T *object)
{
    // An unchanged pointer returns early, so wiringChanged fires only on a real change.
    if (link == object)
        return;
    link = object;
    emit wiringChanged();
}

void Governor::setCapture(DesktopDuplicator *capture)
{
    relink(m_links.capture, capture);
    // Runs even when relink found the same object.
    m_tick->captureRelinked();
}

void Governor::setLiveEncoder(StreamEncoder *encoder)
{
    relink(m_links.liveEncoder, encoder);
}

void Governor::setServer(StreamServer *server)
{
    relink(m_links.server, server);
}

void Governor::setAi(LocalAi *ai)
{
    if (m_links.ai == ai)
        return;
    // A request to the previous AI never calls back once that object is gone
    // and belongs to nobody once the link moved on: without this the advisor
    // and the director would wait for it for good.
    m_aiRuns->abandonRequests();
    // Drops the destroyed hookup of the previous AI, so its later destruction no longer abandons
    // requests meant for the new one.
    disconnect(m_aiGone);
    m_links.ai = ai;
    // A null AI leaves no hookup behind.
    if (ai)
        m_aiGone = connect(ai, &QObject::destroyed, m_aiRuns.get(), &GovernorAi::abandonRequests);
    emit wiringChanged();
}

ObsWebSocket *Governor::obs() const
{
    return m_links.obs;
}

void Governor::setObs(ObsWebSocket *obs)
{
    relink(m_links.obs, obs);
}

void Governor::setTwitchAuth(TwitchAuth *auth)
{
    relink(m_links.twitchAuth, auth);
}

void Governor::setTwitchPublish(TwitchPublish *publisher)
{
    relink(m_links.twitchPublish, publisher);
}

TwitchChat *Governor::twitchChat() const
{
    return m_links.twitchChat;
}

void Governor::setTwitchChat(TwitchChat *chat)
{
    relink(m_links.twitchChat, chat);
}

TwitchChannel *Governor::twitchChannel() const
{
    return m_links.twitchChannel;
}

void Governor::setTwitchChannel(TwitchChannel *channel)
{
    relink(m_links.twitchChannel, channel);
}

YouTubeService *Governor::youtubeService() const
{
    return m_links.youtubeService;
}

void Governor::setYoutubeService(YouTubeService *service)
{
    relink(m_links.youtubeService, service);
}

void Governor::setYoutubePublish(YouTubePublish *publisher)
{
    relink(m_links.youtubePublish, publisher);
}

void Governor::setReplayBuffer(ReplayBuffer *buffer)
{
    relink(m_links.replayBuffer, buffer);
}

// ---- Policy -----------------------------------------------------------------

void Governor::setMode(int mode)
{
    // Example: 5 becomes 2 and -1 becomes 0; an unchanged mode writes no policy line.
    mode = std::clamp(mode, int(GovernanceMode::Observe), int(GovernanceMode::Autonomous));
    if (mode == m_policy.mode)
        return;
    m_policy.mode = mode;
    recordPolicyEdit(QStringLiteral("mode"));
}

void Governor::setBitrateCeilingKbps(int kbps)
{
    // Example with floor 1000: 60000 becomes 50000 and 500 becomes 1000; a floor above 50000 would
    // itself be the result.
    kbps = std::max(std::min(kbps, kMaxCeilingKbps), m_policy.bitrateFloorKbps);
    if (kbps == m_policy.bitrateCeilingKbps)
        return;
    m_policy.bitrateCeilingKbps = kbps;
    recordPolicyEdit(QStringLiteral("bitrateCeilingKbps"));
    // Only a lowering acts: an encoder running above the new ceiling gets a SetBitrate submitted
    // as a rule, through the policy engine like any other action.
    if (m_links.liveEncoder && kbps < m_links.liveEncoder->bitrateKbps()) {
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

bool Governor::aiAdvisor() const
{
    return m_aiRuns->advisorOn();
}

void Governor::setAiAdvisor(bool on)
{
    // The advisor switch lives in GovernorAi, not in m_policy, so the policy record written here
    // has no aiAdvisor member; exportPolicy adds it.
    m_aiRuns->setAdvisorOn(on);
    recordPolicyEdit(QStringLiteral("aiAdvisor"));
}

void Governor::setAiDirector(bool on)
{
    m_policy.aiDirector = on;
    recordPolicyEdit(QStringLiteral("aiDirector"));
}

bool Governor::liveDirector() const
{
    return m_aiRuns->liveDirector();
}

void Governor::setLiveDirector(bool on)
{
    // Not recorded as a policy edit and not followed by policyChanged; GovernorAi's
    // directorChanged, forwarded in the constructor, reports it.
    m_aiRuns->setLiveDirector(on);
}

void Governor::recordPolicyEdit(const QString &field)
{
    // Every edit writes the whole policy beside the name of the field that changed.
    m_actions->writePolicy(field, policyToJson(m_policy));
    emit policyChanged();
}

QString Governor::exportPolicy() const
{
    QJsonObject json = policyToJson(m_policy);
    json.insert(QStringLiteral("aiAdvisor"), m_aiRuns->advisorOn());
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Indented));
}

// ---- Actions ----------------------------------------------------------------

int Governor::submit(const StreamAction &action)
{
    return m_actions->submit(action);
}

BroadcastState Governor::broadcastState() const
{
    return m_actions->broadcastState();
}

void Governor::approve(int id)
{
    m_actions->approve(id);
}

void Governor::deny(int id)
{
    m_actions->deny(id);
}

void Governor::refuseUnknown(const QString &explanation)
{
    StreamAction unknown;
    unknown.type = kUnknownType;
    unknown.origin = ActionOrigin::Operator;
    // Written straight to the audit as a deny; the policy engine never sees an unknown type.
    m_actions->writeAction(unknown, QStringLiteral("deny"), explanation, false);
}

QVariantMap Governor::tryOperatorAction(const QString &type, int value, const QString &target)
{
    const auto answer = [](int verdict, const QString &explanation) {
        return QVariantMap{{QStringLiteral("verdict"), verdictName(verdict)},
                           {QStringLiteral("explanation"), explanation}};
    };
    qint32 id = kUnknownType;
    if (!actionTypeFromName(type, id)) {
        const QString unknown = QStringLiteral("unknown action ") + type;
        refuseUnknown(unknown);
        // The caller's copy of the explanation passes through redactSecrets.
        return answer(Verdict::Deny, redactSecrets(unknown));
    }
    const StreamAction action = operatorRequest(id, value, target, QStringLiteral("operator request"));
    QString explanation;
    const int verdict = m_actions->submit(action, &explanation);
    // Needs-approval and deny return before anything is learned, so preferences only learn allowed
    // actions.
    if (verdict != Verdict::Allow)
        return answer(verdict, explanation);
    m_preferences->learn(QStringLiteral("manual"), action);
    m_preferences->save();
    if (isQualityType(id)) {
        m_tick->releaseQualityHold();
        // The signal fires only when the preset name actually changes.
        if (m_qualityPreset != kCustomPreset) {
            m_qualityPreset = kCustomPreset;
            emit qualityPresetChanged();
        }
    }
    return answer(verdict, explanation);
}

void Governor::operatorAction(const QString &type, int value, const QString &target)
{
    tryOperatorAction(type, value, target);
}

void Governor::operatorAction(const QString &type, int value)
{
    operatorAction(type, value, QString());
}

void Governor::operatorAction(const QString &type)
{
    operatorAction(type, 0, QString());
}

void Governor::auditRefusal(const QString &request, qint32 origin, const QString &actor, const QString &reason,
                            const QString &explanation)
{
    StreamAction refused;
    refused.type = kUnknownType;
    // The refused request's text rides in target, since it has no type of its own.
    refused.target = request;
    refused.reason = reason;
    refused.origin = origin;
    refused.actor = actor;
    m_actions->writeAction(refused, QStringLiteral("deny"), explanation, false);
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
    // An unknown preset is audited as a deny and leaves the ceiling, the encoder and the preset
    // name untouched.
    if (!preset) {
        StreamAction unknown;
        unknown.type = kUnknownType;
        unknown.origin = ActionOrigin::Operator;
        unknown.actor = QStringLiteral("operator");
        m_actions->writeAction(unknown, QStringLiteral("deny"), QStringLiteral("unknown preset ") + name, false);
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
    // Each step is decided on its own: a refused frame rate does not stop the bitrate or scale
    // steps, and only the allowed ones are learned.
    for (const StreamAction &step : steps) {
        if (submit(step) == Verdict::Allow)
            m_preferences->learn(QStringLiteral("manual"), step);
        else
            allAllowed = false;
    }
    // One save after all three steps rather than one per step.
    m_preferences->save();
    // Released even when some step was refused.
    m_tick->releaseQualityHold();
    // Example: if the bitrate step needs approval, the preset reads Custom and false is returned,
    // though the other two steps may already have run.
    m_qualityPreset = allAllowed ? preset->name : kCustomPreset;
    emit qualityPresetChanged();
    return allAllowed;
}

void Governor::forgetPreferences()
{
    m_preferences->forget();
}

// ---- Ticks, AI runs and reports ------------------------------------------

void Governor::tick()
{
    m_tick->run();
    // Runs after the tick's rules, so repeat counts that fell due during their decisions reach the
    // audit in this same tick.
    m_actions->flushAuditRepeats();
}

QString Governor::explanation() const
{
    return m_aiRuns->explanation();
}

bool Governor::advising() const
{
    return m_aiRuns->advising();
}

QString Governor::scene() const
{
    return m_aiRuns->scene();
}

bool Governor::directing() const
{
    return m_aiRuns->directing();
}

void Governor::askAdvisor()
{
    m_aiRuns->askAdvisor();
}

void Governor::directorPass()
{
    m_aiRuns->directorPass();
}

void Governor::direct(const QString &instruction)
{
    m_aiRuns->direct(instruction);
}

QJsonArray Governor::toolDefinitions() const
{
    return m_tools->definitions();
}

void Governor::executeTool(const QString &name, const QJsonObject &arguments, qint32 origin, const QString &actor,
                           const LocalAi::ToolAnswer &answer)
{
    m_tools->execute(name, arguments, origin, actor, answer);
}

QJsonObject Governor::sessionSummary() const
{
    return m_session->summary();
}

void Governor::finishSession()
{
    // Also connected to aboutToQuit in the constructor; per the header, a second call does
    // nothing.
    m_session->finish();
}

QString Governor::appendSoakRow(int minuteMark, bool startAnewAtZero)
{
    return m_session->appendSoakRow(minuteMark, startAnewAtZero);
}

QString Governor::writeHealthReport()
{
    return m_session->writeHealthReport();
}
