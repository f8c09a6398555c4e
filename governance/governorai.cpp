#include "governance/governorai.h"

#include "ai/aichatwire.h"
#include "ai/localai.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/secrets.h"
#include "governance/governoractions.h"
#include "governance/governorlinks.h"
#include "governance/governorsession.h"
#include "governance/governortools.h"
#include "governance/learnedpreferences.h"
#include "governance/policyengine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

namespace {

// A plan beyond this is cut: one reply with thousands of actions would fill
// the approval list and the audit file.
constexpr int kMaxPlanActions = 16;
constexpr int kAdvisorExplanationChars = 600;
constexpr int kDirectorExplanationChars = 400;
constexpr int kSceneChars = 80;
constexpr int kDirectorFailureChars = 120;
constexpr int kDirectedInstructionChars = 80;
constexpr int kDirectedReplyChars = 400;
constexpr int kDirectedFailureChars = 200;
constexpr int kRecentInstructionChars = 100;
constexpr int kDirectedMaxTurns = 6;

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Model output is shown as plain text, never with a secret in it. Redacted
// before the cut, so a secret cut in half cannot slip past the redaction.
QString shown(const QString &text, int maxChars)
{
    return redactSecrets(stripMarkdown(text)).left(maxChars);
}

// The JSON object between the reply's first "{" and its last "}", or empty.
QJsonObject replyObject(const QString &reply)
{
    const qsizetype open = reply.indexOf(u'{');
    const qsizetype close = reply.lastIndexOf(u'}');
    if (open < 0 || open >= close)
        return {};
    return QJsonDocument::fromJson(reply.mid(open, close - open + 1).toUtf8()).object();
}

constexpr int kAdvisorEveryTicks = 30;  // 60 s
constexpr int kDirectorEveryTicks = 10; // 20 s

const QString kDirectorActionTypes = QStringLiteral(
    "Action types: SetBitrate(value kbps, live stream), SetMaxFps(value 5-60), SetResolution(value 50-100, percent of "
    "full size), RequestKeyframe, RestartCapture, Rollback, MaskScreen (hide the screen from viewers: use if you see "
    "passwords, keys, banking, private messages), ShowCaption(target = short text for viewers, max 140 chars), "
    "ClearCaption, SaveReplay (save recent 30s clip to disk), SetSceneOverlay(target = 'none' | 'starting-soon' | "
    "'be-right-back' | 'stream-ending'). You can never unmask the screen or start/stop publishing.");

} // namespace
GovernorAi::GovernorAi(const GovernorLinks &links, const GovernancePolicy &policy, const QVariantMap &telemetry,
                       LearnedPreferences &preferences, GovernorActions &actions, GovernorSession &session,
                       GovernorTools &tools, QObject *parent)
    : QObject(parent), m_links(links), m_policy(policy), m_telemetry(telemetry), m_preferences(preferences),
      m_actions(actions), m_session(session), m_tools(tools)
{
}

void GovernorAi::setLiveDirector(bool on)
{
    if (on == m_liveDirector)
        return;
    m_liveDirector = on;
    m_directorTicks = 9; // the first pass comes with the next tick
    emit directorChanged();
}

void GovernorAi::runCadence()
{
    if (m_advisorOn && ++m_advisorTicks >= kAdvisorEveryTicks) {
        m_advisorTicks = 0;
        askAdvisor();
    }
    if (m_liveDirector && ++m_directorTicks >= kDirectorEveryTicks) {
        m_directorTicks = 0;
        directorPass();
    }
}

bool GovernorAi::aiUsable() const
{
    return m_links.ai && m_links.ai->available();
}

void GovernorAi::abandonRequests()
{
    ++m_generation;
    if (m_advising) {
        m_advising = false;
        emit explanationChanged();
    }
    if (m_directing || m_directorPassRunning || m_instructionsRunning > 0) {
        m_directing = false;
        m_directorPassRunning = false;
        m_instructionsRunning = 0;
        emit directorChanged();
    }
}

void GovernorAi::submitPlan(QList<StreamAction> plan, const QString &actor, const QString &defaultReason)
{
    // A plan's repeated actions count once: sixteen SaveReplay in one answer
    // are one wish, not sixteen clips. An action is the same as an earlier
    // one when it would do the same: its type, and its value and target
    // where the type uses them.
    QSet<QString> seen;
    const qsizetype proposed = plan.size();
    plan.removeIf([&seen](const StreamAction &action) {
        const QString key = QString::number(action.type) + u'|' +
                            (actionUsesValue(action.type) ? QString::number(action.value) : QString()) + u'|' +
                            (actionUsesTarget(action.type) ? action.target : QString());
        if (seen.contains(key))
            return true;
        seen.insert(key);
        return false;
    });
    if (plan.size() < proposed)
        qCInfo(lcGovernor, "governor: %s proposed %d actions, %d of them repeats, which count once",
               qPrintable(redactSecrets(actor)), int(proposed), int(proposed - plan.size()));
    if (plan.size() > kMaxPlanActions) {
        QStringList dropped;
        for (qsizetype i = kMaxPlanActions; i < plan.size(); ++i)
            dropped << actionTypeName(plan[i].type);
        qCWarning(lcGovernor, "governor: %s proposed %d actions; only the first %d were submitted, dropped: %s",
                  qPrintable(redactSecrets(actor)), int(plan.size()), kMaxPlanActions,
                  qPrintable(dropped.join(QStringLiteral(", "))));
        plan.resize(kMaxPlanActions);
    }
    // Each submission may run an action whose signals reach QML; the guard
    // stops the plan should the governor (and with it this part) go away
    // meanwhile.
    const QPointer<GovernorAi> self(this);
    for (StreamAction &action : plan) {
        if (!self)
            return;
        action.origin = ActionOrigin::Agent;
        action.actor = actor;
        // The reason is the model's text: it shows in the approval cards and
        // the audit lines.
        action.reason = action.reason.isEmpty() ? defaultReason : outsidetext::line(action.reason);
        m_actions.submit(action);
    }
}

// One question to the active model. Its answer reaches `finish` only while
// this governor lives and still uses the AI it asked (no change of AI since).
void GovernorAi::askModel(const QStringList &promptLines, bool includeScreen, Finish finish)
{
    // The server's name for it: it goes into explanations, approval cards,
    // audit lines and the session summary.
    const QString model = outsidetext::line(m_links.ai->activeModel());
    const QPointer<GovernorAi> self(this);
    const int generation = m_generation;
    m_links.ai->complete(
        promptLines.join(u'\n'),
        [self, generation, model, finish](const QString &text, bool ok) {
            if (self && self->m_generation == generation)
                (self.data()->*finish)(model, text, ok);
        },
        includeScreen);
}

// ---- Advisor ------------------------------------------------------------------

void GovernorAi::askAdvisor()
{
    if (!aiUsable()) {
        m_explanation = QStringLiteral("No local AI available for the advisor.");
        emit explanationChanged();
        return;
    }
    if (m_advising)
        return;
    m_advising = true;
    emit explanationChanged();

    const QStringList lines = {
        QStringLiteral("You are the TavrelStream Broadcast Governor's advisor. You may only PROPOSE actions; a "
                       "deterministic policy engine validates them. Allowed action types: SetBitrate(value kbps), "
                       "SetMaxFps(value), RequestKeyframe, RestartCapture, Rollback. Never propose UnmaskScreen or "
                       "publishing."),
        QStringLiteral("Policy: %1").arg(compactJson(policyToJson(m_policy))),
        QStringLiteral("Telemetry (last 2 s): %1").arg(compactJson(QJsonObject::fromVariantMap(m_telemetry))),
        QStringLiteral("Reply with ONLY compact JSON: "
                       "{\"actions\":[{\"type\":\"SetBitrate\",\"value\":4000,\"reason\":\"...\"}],\"explanation\":"
                       "\"one or two sentences\"}. Use an empty actions array if nothing should change."),
    };
    askModel(lines, false, &GovernorAi::finishAdvisor);
}

void GovernorAi::finishAdvisor(const QString &model, const QString &text, bool ok)
{
    m_advising = false;
    if (!ok) {
        m_explanation = QStringLiteral("Advisor error: ") + redactSecrets(text);
        emit explanationChanged();
        return;
    }
    QString explanation;
    const QList<StreamAction> plan = parseActionPlan(text, &explanation);
    m_explanation = redactSecrets(model) + QStringLiteral(": ") + shown(explanation, kAdvisorExplanationChars);
    emit explanationChanged();
    submitPlan(plan, QStringLiteral("agent:") + model, QStringLiteral("AI advisor"));
}

// ---- Live director ------------------------------------------------------------

void GovernorAi::directorPass()
{
    // Not while an operator's instruction runs either: the director's own
    // proposals must not cross what the operator asked for.
    if (!aiUsable() || m_directing || m_directorPassRunning || m_instructionsRunning > 0)
        return;
    m_directorPassRunning = true;
    m_directing = true;
    emit directorChanged();

    const QString imageNote =
        m_links.ai->activeHasVision() ? QString() : QStringLiteral(" (no image available: rely on telemetry)");
    const QStringList lines = {
        QStringLiteral("You are the live director of TavrelStream, a screen broadcast. Look at the attached current "
                       "frame%1 and the telemetry.")
            .arg(imageNote),
        QStringLiteral("Decide: what kind of content is on screen (e.g. static text/code, video, game, slides, "
                       "desktop), and whether the stream should adapt. Fast motion wants more fps and bitrate; static "
                       "text wants fewer fps and crisp keyframes. If anything sensitive is visible, propose "
                       "MaskScreen."),
        kDirectorActionTypes,
        QStringLiteral("Bitrate ceiling %1 kbps. Telemetry: %2")
            .arg(QString::number(m_policy.bitrateCeilingKbps), compactJson(QJsonObject::fromVariantMap(m_telemetry))),
        QStringLiteral("Operator preferences learned so far: %1").arg(m_preferences.summaryText()),
        QStringLiteral("Reply with ONLY JSON: "
                       "{\"scene\":\"<8 words max>\",\"actions\":[{\"type\":\"SetMaxFps\",\"value\":30,\"reason\":"
                       "\"...\"}],\"explanation\":\"one sentence\"}. Prefer an empty actions array when the current "
                       "settings already fit."),
    };
    askModel(lines, true, &GovernorAi::finishDirectorPass);
}

void GovernorAi::finishDirectorPass(const QString &model, const QString &text, bool ok)
{
    m_directorPassRunning = false;
    m_directing = false;
    if (!ok) {
        m_scene = QStringLiteral("director unavailable: ") + redactSecrets(text).left(kDirectorFailureChars);
        emit directorChanged();
        return;
    }
    QString explanation;
    const QList<StreamAction> plan = parseActionPlan(text, &explanation);
    m_scene = shown(replyObject(text).value(u"scene").toString(), kSceneChars);
    m_explanation =
        redactSecrets(model) + QStringLiteral(" (director): ") + shown(explanation, kDirectorExplanationChars);
    emit directorChanged();
    emit explanationChanged();
    submitPlan(plan, QStringLiteral("agent:director:") + model, QStringLiteral("live director"));
}

// ---- Directed instructions --------------------------------------------------------

void GovernorAi::direct(const QString &instruction)
{
    const QString t = instruction.trimmed();
    if (t.isEmpty())
        return;
    if (!aiUsable()) {
        m_explanation = QStringLiteral("No local AI available to interpret the instruction.");
        emit explanationChanged();
        return;
    }
    // Not refused while a director pass runs: the operator's instruction
    // goes first. `directing` is on until either of them answers.
    m_directing = true;
    ++m_instructionsRunning;
    m_session.countDirected();
    emit directorChanged();

    const QString prompt = QStringLiteral("Zevan's instruction for the live stream: \"%1\". Use your tools to check "
                                          "the current state and carry it out. Then tell him in one or two plain "
                                          "sentences what you did.")
                               .arg(t);
    // The server's name for it: it goes into explanations, approval cards,
    // audit lines and the session summary.
    const QString model = outsidetext::line(m_links.ai->activeModel());
    const QString actor = QStringLiteral("directed:") + model;
    const QPointer<GovernorAi> self(this);
    const int generation = m_generation;
    // Viewer chat is text from anybody on the internet. Once the model has
    // read it, what it proposes may echo a viewer rather than the operator,
    // so from then on it acts with an agent's rights, not the operator's.
    auto chatRead = std::make_shared<bool>(false);
    LocalAi::DeferredToolExecutor executor = [self, generation, actor, chatRead](const QString &name,
                                                                                 const QJsonObject &arguments,
                                                                                 const LocalAi::ToolAnswer &answer) {
        if (!self || self->m_generation != generation) {
            answer(QStringLiteral("instruction cancelled: the governor no longer uses this AI"));
            return;
        }
        const qint32 origin = *chatRead ? ActionOrigin::Agent : ActionOrigin::Directed;
        // The next call is run only once this one is answered, and only
        // after this function has returned: it sees the chat as read.
        self->m_tools.execute(name, arguments, origin, actor, answer);
        if (name == u"twitch_recent_chat")
            *chatRead = true;
    };
    m_links.ai->runDeferredTools(
        prompt, m_tools.definitions(), std::move(executor),
        [self, generation, t](const QString &text, bool ok, int toolCalls) {
            if (self && self->m_generation == generation)
                self->finishDirected(t, text, ok, toolCalls);
        },
        true, kDirectedMaxTurns);
}

void GovernorAi::finishDirected(const QString &instruction, const QString &text, bool ok, int toolCalls)
{
    --m_instructionsRunning;
    m_directing = false;
    emit directorChanged();
    const QString i = redactSecrets(instruction);
    const QString r = redactSecrets(text);
    if (ok)
        m_explanation =
            QStringLiteral("You: \"%1\" -> %2 (%3 tool calls)")
                .arg(i.left(kDirectedInstructionChars), r.left(kDirectedReplyChars), QString::number(toolCalls));
    else
        m_explanation = QStringLiteral("Could not carry it out: ") + r.left(kDirectedFailureChars);
    emit explanationChanged();
    m_preferences.recordInstruction(i.left(kRecentInstructionChars));
    m_preferences.save();
}
