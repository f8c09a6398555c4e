// The decision table behind "nothing goes on air unless the operator or the
// policy allows it", the action vocabulary, the AI plan parser and the
// policy's JSON form.
#include "actions/streamaction.h"
#include "governance/governancepolicy.h"
#include "governance/policyengine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>

namespace {

constexpr qint32 Op = ActionOrigin::Operator;
constexpr qint32 Ru = ActionOrigin::Rule;
constexpr qint32 Ag = ActionOrigin::Agent;
constexpr qint32 Di = ActionOrigin::Directed;

constexpr qint32 Obs = GovernanceMode::Observe;
constexpr qint32 Sup = GovernanceMode::Supervised;
constexpr qint32 Aut = GovernanceMode::Autonomous;

constexpr qint32 Allow = Verdict::Allow;
constexpr qint32 Needs = Verdict::NeedsApproval;
constexpr qint32 Deny = Verdict::Deny;

// Policy switches, one letter each: f frameDropRecovery, n networkAdaptation,
// d aiDirector, r streamRecovery, p autonomousPublishing. "fnr" is how the
// governor starts.
const char kStart[] = "fnr";
const char kStartWithDirector[] = "fnrd";

GovernancePolicy policyFrom(qint32 mode, const QString &switches)
{
    GovernancePolicy policy;
    policy.mode = mode;
    policy.frameDropRecovery = switches.contains(u'f');
    policy.networkAdaptation = switches.contains(u'n');
    policy.aiDirector = switches.contains(u'd');
    policy.streamRecovery = switches.contains(u'r');
    policy.autonomousPublishing = switches.contains(u'p');
    return policy;
}

// Broadcast flags, one letter each: m masked, l lanLive, t twitchLive,
// y youtubeLive, k knownGood.
BroadcastState stateFrom(const QString &flags)
{
    BroadcastState state;
    state.masked = flags.contains(u'm');
    state.lanLive = flags.contains(u'l');
    state.twitchLive = flags.contains(u't');
    state.youtubeLive = flags.contains(u'y');
    state.knownGood = flags.contains(u'k');
    return state;
}

QString actorFor(qint32 origin)
{
    switch (origin) {
    case Op:
        return QStringLiteral("operator");
    case Ru:
        return QStringLiteral("rule:network");
    case Di:
        return QStringLiteral("directed:llama3");
    default:
        return QStringLiteral("agent:llama3");
    }
}

// One decision row: the request, the policy and state it meets, and what must come out.
void decisionRow(const char *name, qint32 type, qint32 value, const QString &target, qint32 origin, qint32 mode,
                 const char *switches, const char *state, qint32 verdict, qint32 outValue, const QString &outTarget,
                 const QString &explanation, const QString &actor = {})
{
    QTest::newRow(name) << type << value << target << origin << (actor.isNull() ? actorFor(origin) : actor) << mode
                        << QString::fromLatin1(switches) << QString::fromLatin1(state) << verdict << outValue
                        << outTarget << explanation;
}

} // namespace

class TestPolicyEngine : public QObject
{
    Q_OBJECT
private slots:
    void evaluate_data();
    void evaluate();
    void decisionKeepsReasonOriginAndActor();
    void browserSourceAddress_data();
    void browserSourceAddress();
    void actionTypeNames_data();
    void actionTypeNames();
    void everyIdRoundTripsThroughItsName();
    void valueNames_data();
    void valueNames();
    void keywords_data();
    void keywords();
    void actionPlan_data();
    void actionPlan();
    void policyJsonGolden();
    void policyJsonFollowsEachSwitch_data();
    void policyJsonFollowsEachSwitch();
};

void TestPolicyEngine::evaluate_data()
{
    QTest::addColumn<qint32>("type");
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("target");
    QTest::addColumn<qint32>("origin");
    QTest::addColumn<QString>("actor");
    QTest::addColumn<qint32>("mode");
    QTest::addColumn<QString>("switches");
    QTest::addColumn<QString>("state");
    QTest::addColumn<qint32>("verdict");
    QTest::addColumn<qint32>("outValue");
    QTest::addColumn<QString>("outTarget");
    QTest::addColumn<QString>("explanation");

    using namespace ActionType;
    const QString none;
    const QString observeOnly = QStringLiteral("observe mode: recommendation only");

    // ---- Decided in every mode, for every origin ----------------------------------------------
    decisionRow("mask: agent in observe mode", MaskScreen, 0, none, Ag, Obs, kStart, "", Allow, 0, none,
                "privacy protection is mandatory");
    decisionRow("mask: rule while masked already", MaskScreen, 0, none, Ru, Sup, kStart, "m", Allow, 0, none,
                "privacy protection is mandatory");

    decisionRow("unmask: not masked, operator", UnmaskScreen, 0, none, Op, Sup, kStart, "", Deny, 0, none,
                "screen is not masked");
    decisionRow("unmask: not masked, privacy rule", UnmaskScreen, 0, none, Ru, Sup, kStart, "", Deny, 0, none,
                "screen is not masked", "rule:privacy");
    decisionRow("unmask: not masked, agent", UnmaskScreen, 0, none, Ag, Aut, kStart, "", Deny, 0, none,
                "screen is not masked");
    decisionRow("unmask: masked, operator", UnmaskScreen, 0, none, Op, Obs, kStart, "m", Allow, 0, none,
                "operator lifted the privacy mask");
    decisionRow("unmask: masked, privacy rule", UnmaskScreen, 0, none, Ru, Obs, kStart, "m", Allow, 0, none,
                "protected window no longer in front", "rule:privacy");
    decisionRow("unmask: masked, network rule", UnmaskScreen, 0, none, Ru, Aut, kStart, "m", Needs, 0, none,
                "only the operator may lift a privacy mask an agent did not set", "rule:network");
    decisionRow("unmask: masked, privacy actor spelt differently", UnmaskScreen, 0, none, Ru, Aut, kStart, "m", Needs,
                0, none, "only the operator may lift a privacy mask an agent did not set", "Rule:Privacy");
    decisionRow("unmask: masked, agent claiming the privacy actor", UnmaskScreen, 0, none, Ag, Aut, kStart, "m", Needs,
                0, none, "only the operator may lift a privacy mask an agent did not set", "rule:privacy");
    decisionRow("unmask: masked, directed is not the operator", UnmaskScreen, 0, none, Di, Aut, kStart, "m", Needs, 0,
                none, "only the operator may lift a privacy mask an agent did not set");

    const QString longCaption = QString(139, u'x') + QStringLiteral("  ") + QString(59, u'y');
    decisionRow("caption: operator, white space simplified", ShowCaption, 0, QStringLiteral("  Hello \t  chat\n "), Op,
                Sup, kStart, "", Allow, 0, QStringLiteral("Hello chat"), "operator caption");
    decisionRow("caption: cut to 140 before simplifying", ShowCaption, 0, longCaption, Op, Sup, kStart, "", Allow, 0,
                QString(139, u'x'), "operator caption");
    decisionRow("caption: directed", ShowCaption, 0, QStringLiteral("gg"), Di, Sup, kStart, "", Allow, 0,
                QStringLiteral("gg"), "operator-directed caption");
    decisionRow("caption: only blanks", ShowCaption, 0, QStringLiteral("   \t "), Op, Sup, kStart, "", Deny, 0,
                QString(), "empty caption");
    decisionRow("caption: agent, director off, target still normalised", ShowCaption, 0, QStringLiteral(" a  b "), Ag,
                Aut, kStart, "", Needs, 0, QStringLiteral("a b"), "AI director is off: captions need approval");
    decisionRow("caption: agent, director on, observe", ShowCaption, 0, QStringLiteral("hi"), Ag, Obs,
                kStartWithDirector, "", Needs, 0, QStringLiteral("hi"), observeOnly);
    decisionRow("caption: agent, director on, supervised", ShowCaption, 0, QStringLiteral("hi"), Ag, Sup,
                kStartWithDirector, "", Allow, 0, QStringLiteral("hi"), "AI director caption");
    decisionRow("clear caption: operator", ClearCaption, 0, none, Op, Obs, kStart, "", Allow, 0, none,
                "operator caption");
    decisionRow("clear caption: rule, director off", ClearCaption, 0, none, Ru, Aut, kStart, "", Needs, 0, none,
                "AI director is off: captions need approval");
    decisionRow("clear caption: agent, director on, autonomous", ClearCaption, 0, none, Ag, Aut, kStartWithDirector, "",
                Allow, 0, none, "AI director caption");

    decisionRow("browser: operator, address trimmed", ShowBrowserSource, 0, QStringLiteral("  https://example.org/o "),
                Op, Sup, kStart, "", Allow, 0, QStringLiteral("https://example.org/o"), "operator browser source");
    decisionRow("browser: directed, local page", ShowBrowserSource, 0, QStringLiteral("http://localhost:3000/a"), Di,
                Sup, kStart, "", Allow, 0, QStringLiteral("http://localhost:3000/a"),
                "operator-directed browser source");
    decisionRow("browser: plain http refused, target untrimmed", ShowBrowserSource, 0,
                QStringLiteral(" http://example.org "), Op, Sup, kStart, "", Deny, 0,
                QStringLiteral(" http://example.org "), "browser sources must be https:// or local");
    decisionRow("browser: user name before another host", ShowBrowserSource, 0,
                QStringLiteral("http://localhost:80@example.org/"), Op, Sup, kStart, "", Deny, 0,
                QStringLiteral("http://localhost:80@example.org/"), "browser sources must be https:// or local");
    decisionRow("browser: rule may not show", ShowBrowserSource, 0, QStringLiteral("https://a.b"), Ru, Aut,
                kStartWithDirector, "", Needs, 0, QStringLiteral("https://a.b"),
                "an agent may not put web content on air without approval");
    decisionRow("browser: agent, autonomous with director", ShowBrowserSource, 0, QStringLiteral("https://a.b"), Ag,
                Aut, kStartWithDirector, "", Needs, 0, QStringLiteral("https://a.b"),
                "an agent may not put web content on air without approval");
    decisionRow("hide browser: operator", HideBrowserSource, 0, none, Op, Sup, kStart, "", Allow, 0, none,
                "operator browser source");
    decisionRow("hide browser: rule", HideBrowserSource, 0, none, Ru, Obs, kStart, "", Allow, 0, none,
                "rule hid a browser source");
    decisionRow("hide browser: agent in observe mode", HideBrowserSource, 0, none, Ag, Obs, kStart, "", Needs, 0, none,
                "an agent may not put web content on air without approval");

    const QString longChat = QStringLiteral("   ") + QString(600, u'c');
    decisionRow("chat: operator, trimmed", SendTwitchChat, 0, QStringLiteral("  hi chat \n"), Op, Obs, kStart, "",
                Allow, 0, QStringLiteral("hi chat"), "operator Twitch chat message");
    decisionRow("chat: trimmed before the 500 cut", SendTwitchChat, 0, longChat, Op, Sup, kStart, "", Allow, 0,
                QString(500, u'c'), "operator Twitch chat message");
    decisionRow("chat: only blanks", SendTwitchChat, 0, QStringLiteral(" \t "), Op, Sup, kStart, "", Deny, 0, QString(),
                "empty Twitch chat message");
    decisionRow("chat: directed", SendTwitchChat, 0, QStringLiteral(" hi "), Di, Aut, kStart, "", Needs, 0,
                QStringLiteral("hi"), "sending Twitch chat requires operator approval");
    decisionRow("chat: agent in observe mode", SendTwitchChat, 0, QStringLiteral("hi"), Ag, Obs, kStart, "", Needs, 0,
                QStringLiteral("hi"), "sending Twitch chat requires operator approval");

    const QString channel4096 = QString(4096, u'j');
    const QString channel4097 = QString(4097, u'j');
    decisionRow("channel: empty", ManageTwitchChannel, 0, none, Op, Sup, kStart, "", Deny, 0, none,
                "invalid Twitch channel request size");
    decisionRow("channel: 4096 units", ManageTwitchChannel, 0, channel4096, Op, Obs, kStart, "", Allow, 0, channel4096,
                "operator Twitch channel action");
    decisionRow("channel: 4097 units", ManageTwitchChannel, 0, channel4097, Op, Sup, kStart, "", Deny, 0, channel4097,
                "invalid Twitch channel request size");
    decisionRow("channel: payload not trimmed", ManageTwitchChannel, 0, QStringLiteral(" {\"operation\":\"x\"} "), Op,
                Sup, kStart, "", Allow, 0, QStringLiteral(" {\"operation\":\"x\"} "), "operator Twitch channel action");
    decisionRow("channel: only blanks are not empty", ManageTwitchChannel, 0, QStringLiteral("  "), Op, Sup, kStart, "",
                Allow, 0, QStringLiteral("  "), "operator Twitch channel action");
    decisionRow("channel: directed", ManageTwitchChannel, 0, QStringLiteral("{}"), Di, Aut, kStart, "", Needs, 0,
                QStringLiteral("{}"), "Twitch channel changes require operator approval");

    const QString youtube16000 = QString(16000, u'y');
    const QString youtube16001 = QString(16001, u'y');
    decisionRow("youtube: 16000 units", YouTubeAction, 0, youtube16000, Op, Sup, kStart, "", Allow, 0, youtube16000,
                "operator YouTube action");
    decisionRow("youtube: 16001 units", YouTubeAction, 0, youtube16001, Op, Sup, kStart, "", Deny, 0, youtube16001,
                "invalid YouTube request size");
    decisionRow("youtube: empty", YouTubeAction, 0, none, Op, Sup, kStart, "", Deny, 0, none,
                "invalid YouTube request size");
    decisionRow("youtube: rule", YouTubeAction, 0, QStringLiteral("{}"), Ru, Aut, kStart, "", Needs, 0,
                QStringLiteral("{}"), "YouTube broadcast and chat changes require operator approval");

    const QString unsupportedOverlay =
        QStringLiteral("unsupported scene overlay preset; allowed: none, starting-soon, be-right-back, stream-ending");
    decisionRow("overlay: mixed case with blanks", SetSceneOverlay, 0, QStringLiteral("  Be-Right-BACK "), Op, Sup,
                kStart, "", Allow, 0, QStringLiteral("be-right-back"), "operator scene overlay");
    decisionRow("overlay: off means none", SetSceneOverlay, 0, QStringLiteral("off"), Op, Sup, kStart, "", Allow, 0,
                QStringLiteral("none"), "operator scene overlay");
    decisionRow("overlay: CLEAR means none", SetSceneOverlay, 0, QStringLiteral(" CLEAR"), Op, Sup, kStart, "", Allow,
                0, QStringLiteral("none"), "operator scene overlay");
    decisionRow("overlay: empty means none", SetSceneOverlay, 0, none, Op, Sup, kStart, "", Allow, 0,
                QStringLiteral("none"), "operator scene overlay");
    decisionRow("overlay: unknown keeps its text", SetSceneOverlay, 0, QStringLiteral(" Intermission "), Op, Sup,
                kStart, "", Deny, 0, QStringLiteral(" Intermission "), unsupportedOverlay);
    decisionRow("overlay: unknown from an agent in observe mode", SetSceneOverlay, 0, QStringLiteral("party"), Ag, Obs,
                kStartWithDirector, "", Deny, 0, QStringLiteral("party"), unsupportedOverlay);
    decisionRow("overlay: directed", SetSceneOverlay, 0, QStringLiteral("stream-ending"), Di, Sup, kStart, "", Allow, 0,
                QStringLiteral("stream-ending"), "operator-directed scene overlay");
    decisionRow("overlay: agent, director off", SetSceneOverlay, 0, QStringLiteral("Starting-Soon"), Ag, Aut, kStart,
                "", Needs, 0, QStringLiteral("starting-soon"), "AI director is off: scene overlays need approval");
    decisionRow("overlay: agent, director on, observe", SetSceneOverlay, 0, QStringLiteral("none"), Ag, Obs,
                kStartWithDirector, "", Needs, 0, QStringLiteral("none"), observeOnly);
    decisionRow("overlay: agent, director on, autonomous", SetSceneOverlay, 0, QStringLiteral("starting-soon"), Ag, Aut,
                kStartWithDirector, "", Allow, 0, QStringLiteral("starting-soon"), "AI director scene overlay");

    decisionRow("replay: operator", SaveReplay, 0, none, Op, Obs, kStart, "", Allow, 0, none, "operator replay save");
    decisionRow("replay: directed", SaveReplay, 0, none, Di, Sup, kStart, "", Allow, 0, none,
                "operator-directed replay save");
    decisionRow("replay: agent, director off", SaveReplay, 0, none, Ag, Aut, kStart, "", Needs, 0, none,
                "AI director is off: saving replay clips needs approval");
    decisionRow("replay: agent, director on, observe", SaveReplay, 0, none, Ag, Obs, kStartWithDirector, "", Needs, 0,
                none, observeOnly);
    decisionRow("replay: agent, director on, supervised", SaveReplay, 0, none, Ag, Sup, kStartWithDirector, "", Allow,
                0, none, "AI director save replay");

    // ---- Observe gate --------------------------------------------------------------------------
    decisionRow("observe: agent keyframe", RequestKeyframe, 0, none, Ag, Obs, kStart, "", Needs, 0, none, observeOnly);
    decisionRow("observe: rule bitrate is not clamped", SetBitrate, 20000, none, Ru, Obs, kStart, "", Needs, 20000,
                none, observeOnly);
    decisionRow("observe: agent publish target not normalised", StartPublish, 0, none, Ag, Obs, "fnrp", "", Needs, 0,
                none, observeOnly);
    decisionRow("observe: agent rollback without known-good", Rollback, 0, none, Ag, Obs, kStart, "", Needs, 0, none,
                observeOnly);
    decisionRow("observe: agent unknown id", 19, 0, none, Ag, Obs, kStart, "", Needs, 0, none, observeOnly);
    decisionRow("observe: operator passes the gate", SetBitrate, 20000, none, Op, Obs, kStart, "", Allow, 6000, none,
                "operator (clamped 20000 -> 6000 kbps)");
    decisionRow("observe: directed passes the gate", RequestKeyframe, 0, none, Di, Obs, kStart, "", Allow, 0, none,
                "keyframes are harmless");

    // ---- Bitrate -------------------------------------------------------------------------------
    decisionRow("bitrate: zero refused, value kept", SetBitrate, 0, none, Op, Sup, kStart, "", Deny, 0, none,
                "bitrate must be positive");
    decisionRow("bitrate: negative refused, value kept", SetBitrate, -500, none, Ag, Aut, kStart, "", Deny, -500, none,
                "bitrate must be positive");
    decisionRow("bitrate: operator within limits", SetBitrate, 4500, none, Op, Sup, kStart, "", Allow, 4500, none,
                "operator");
    decisionRow("bitrate: operator above ceiling", SetBitrate, 20000, none, Op, Sup, kStart, "", Allow, 6000, none,
                "operator (clamped 20000 -> 6000 kbps)");
    decisionRow("bitrate: directed below floor", SetBitrate, 1, none, Di, Sup, kStart, "", Allow, 1000, none,
                "operator-directed (clamped 1 -> 1000 kbps)");
    decisionRow("bitrate: rule, both adaptation switches off, autonomous", SetBitrate, 3000, none, Ru, Aut, "r", "",
                Needs, 3000, none, "adaptation rules are disabled");
    decisionRow("bitrate: rule, only frame-drop recovery on, supervised", SetBitrate, 3000, none, Ru, Sup, "fr", "",
                Allow, 3000, none, "within bitrate policy");
    decisionRow("bitrate: rule, only network adaptation on, clamped", SetBitrate, 7000, none, Ru, Sup, "nr", "", Allow,
                6000, none, "within bitrate policy (clamped 7000 -> 6000 kbps)");
    decisionRow("bitrate: agent, supervised", SetBitrate, 9000, none, Ag, Sup, kStart, "", Needs, 6000, none,
                "supervised: AI bitrate changes need approval (clamped 9000 -> 6000 kbps)");
    decisionRow("bitrate: agent, autonomous", SetBitrate, 2500, none, Ag, Aut, kStart, "", Allow, 2500, none,
                "within bitrate policy");
    decisionRow("bitrate: agent, autonomous, switches off", SetBitrate, 2500, none, Ag, Aut, "", "", Allow, 2500, none,
                "within bitrate policy");

    // ---- Frame rate ----------------------------------------------------------------------------
    decisionRow("fps: operator above maximum", SetMaxFps, 120, none, Op, Sup, kStart, "", Allow, 60, none,
                "operator (clamped 120 -> 60 fps)");
    decisionRow("fps: directed below minimum", SetMaxFps, 2, none, Di, Sup, kStart, "", Allow, 5, none,
                "operator-directed (clamped 2 -> 5 fps)");
    decisionRow("fps: zero is clamped, not refused", SetMaxFps, 0, none, Op, Sup, kStart, "", Allow, 5, none,
                "operator (clamped 0 -> 5 fps)");
    decisionRow("fps: negative is clamped", SetMaxFps, -30, none, Op, Sup, kStart, "", Allow, 5, none,
                "operator (clamped -30 -> 5 fps)");
    decisionRow("fps: agent, autonomous", SetMaxFps, 30, none, Ag, Aut, kStart, "", Allow, 30, none,
                "within fps policy");
    decisionRow("fps: rule with frame-drop recovery, supervised", SetMaxFps, 15, none, Ru, Sup, kStart, "", Allow, 15,
                none, "within fps policy");
    decisionRow("fps: rule without frame-drop recovery, supervised", SetMaxFps, 15, none, Ru, Sup, "nr", "", Needs, 15,
                none, "supervised: needs approval");
    decisionRow("fps: agent, supervised, clamped", SetMaxFps, 90, none, Ag, Sup, kStart, "", Needs, 60, none,
                "supervised: needs approval (clamped 90 -> 60 fps)");

    // ---- Resolution ----------------------------------------------------------------------------
    decisionRow("scale: operator may go down to 25", SetResolution, 10, none, Op, Sup, kStart, "", Allow, 25, none,
                "operator (clamped 10 -> 25%)");
    decisionRow("scale: operator above 100", SetResolution, 150, none, Op, Sup, kStart, "", Allow, 100, none,
                "operator (clamped 150 -> 100%)");
    decisionRow("scale: directed 30 stays", SetResolution, 30, none, Di, Sup, kStart, "", Allow, 30, none,
                "operator-directed");
    decisionRow("scale: agent held at the policy minimum", SetResolution, 10, none, Ag, Aut, kStart, "", Allow, 50,
                none, "within resolution policy (clamped 10 -> 50%)");
    decisionRow("scale: rule, network adaptation off", SetResolution, 75, none, Ru, Aut, "fr", "", Needs, 75, none,
                "network adaptation is disabled");
    decisionRow("scale: rule, network adaptation on, supervised", SetResolution, 75, none, Ru, Sup, kStart, "", Allow,
                75, none, "within resolution policy");
    decisionRow("scale: agent, supervised", SetResolution, 75, none, Ag, Sup, kStart, "", Needs, 75, none,
                "supervised: AI resolution changes need approval");

    // ---- Key frames, capture restarts, rollback ------------------------------------------------
    decisionRow("keyframe: agent, supervised", RequestKeyframe, 0, none, Ag, Sup, "", "", Allow, 0, none,
                "keyframes are harmless");
    decisionRow("restart: operator", RestartCapture, 0, none, Op, Sup, "", "", Allow, 0, none, "operator");
    decisionRow("restart: directed", RestartCapture, 0, none, Di, Sup, "", "", Allow, 0, none, "operator-directed");
    decisionRow("restart: rule, recovery off", RestartCapture, 0, none, Ru, Aut, "fn", "", Needs, 0, none,
                "stream recovery is disabled");
    decisionRow("restart: agent, supervised", RestartCapture, 0, none, Ag, Sup, kStart, "", Needs, 0, none,
                "supervised: only the recovery watchdog restarts on its own");
    decisionRow("restart: rule, supervised", RestartCapture, 0, none, Ru, Sup, kStart, "", Allow, 0, none,
                "bounded recovery");
    decisionRow("restart: agent, autonomous", RestartCapture, 0, none, Ag, Aut, kStart, "", Allow, 0, none,
                "bounded recovery");
    decisionRow("rollback: operator before any known-good", Rollback, 0, none, Op, Sup, kStart, "", Deny, 0, none,
                "no known-good configuration recorded yet");
    decisionRow("rollback: operator", Rollback, 0, none, Op, Sup, kStart, "k", Allow, 0, none, "operator");
    decisionRow("rollback: directed", Rollback, 0, none, Di, Sup, "", "k", Allow, 0, none, "operator-directed");
    decisionRow("rollback: rule, recovery off", Rollback, 0, none, Ru, Aut, "fn", "k", Needs, 0, none,
                "stream recovery is disabled");
    decisionRow("rollback: agent, supervised", Rollback, 0, none, Ag, Sup, kStart, "k", Allow, 0, none,
                "restore last known-good configuration");

    // ---- Publishing ----------------------------------------------------------------------------
    const QString lan = QStringLiteral("lan");
    const QString twitch = QStringLiteral("twitch");
    const QString youtube = QStringLiteral("youtube");
    const QString lanNeedsApproval =
        QStringLiteral("publishing always needs approval unless autonomous publishing is enabled");
    decisionRow("start: operator, empty target means lan", StartPublish, 0, none, Op, Sup, kStart, "", Allow, 0, lan,
                "operator");
    decisionRow("start: lan already live", StartPublish, 0, lan, Op, Sup, kStart, "l", Deny, 0, lan,
                "already publishing");
    decisionRow("start: directed, supervised", StartPublish, 0, none, Di, Sup, "fnrp", "", Needs, 0, lan,
                lanNeedsApproval);
    decisionRow("start: directed, autonomous without the switch", StartPublish, 0, none, Di, Aut, kStart, "", Needs, 0,
                lan, lanNeedsApproval);
    decisionRow("start: directed, autonomous with the switch", StartPublish, 0, none, Di, Aut, "fnrp", "", Allow, 0,
                lan, "autonomous publishing enabled by policy");
    decisionRow("start: agent, autonomous with the switch", StartPublish, 0, lan, Ag, Aut, "p", "", Allow, 0, lan,
                "autonomous publishing enabled by policy");
    decisionRow("start: twitch, operator", StartPublish, 0, twitch, Op, Sup, kStart, "l", Allow, 0, twitch,
                "operator approved Twitch broadcast");
    decisionRow("start: twitch already live", StartPublish, 0, twitch, Op, Sup, kStart, "t", Deny, 0, twitch,
                "already publishing to Twitch");
    decisionRow("start: twitch, directed, autonomous publishing on", StartPublish, 0, twitch, Di, Aut, "fnrp", "",
                Needs, 0, twitch, "Twitch publishing always requires operator approval; agents can never auto-approve");
    decisionRow("start: youtube, operator", StartPublish, 0, youtube, Op, Sup, kStart, "", Allow, 0, youtube,
                "operator approved YouTube ingest");
    decisionRow("start: youtube already live", StartPublish, 0, youtube, Ru, Aut, kStart, "y", Deny, 0, youtube,
                "already sending to YouTube");
    decisionRow("start: youtube, rule", StartPublish, 0, youtube, Ru, Aut, "fnrp", "", Needs, 0, youtube,
                "YouTube ingest always requires operator approval");
    decisionRow("start: destination in capitals", StartPublish, 0, QStringLiteral("Twitch"), Op, Sup, kStart, "", Deny,
                0, QStringLiteral("Twitch"), "unsupported publish destination; only lan, twitch or youtube");
    decisionRow("start: destination with a blank", StartPublish, 0, QStringLiteral(" lan"), Op, Sup, kStart, "", Deny,
                0, QStringLiteral(" lan"), "unsupported publish destination; only lan, twitch or youtube");
    decisionRow("stop: all, only youtube live", StopPublish, 0, none, Op, Sup, kStart, "y", Allow, 0, none, "operator");
    decisionRow("stop: all, nothing live", StopPublish, 0, none, Op, Sup, kStart, "", Deny, 0, none, "not publishing");
    decisionRow("stop: destination in capitals", StopPublish, 0, QStringLiteral("LAN"), Op, Sup, kStart, "l", Deny, 0,
                QStringLiteral("LAN"), "unsupported publish destination");
    decisionRow("stop: twitch while only lan is live", StopPublish, 0, twitch, Op, Sup, kStart, "l", Deny, 0, twitch,
                "not publishing");
    decisionRow("stop: lan, operator", StopPublish, 0, lan, Op, Obs, kStart, "l", Allow, 0, lan, "operator");
    decisionRow("stop: twitch, operator", StopPublish, 0, twitch, Op, Sup, kStart, "t", Allow, 0, twitch, "operator");
    decisionRow("stop: lan, directed", StopPublish, 0, lan, Di, Aut, "fnrp", "l", Needs, 0, lan,
                "agents may not end a broadcast without approval");
    decisionRow("stop: all, rule, twitch live", StopPublish, 0, none, Ru, Aut, kStart, "t", Needs, 0, none,
                "agents may not end a broadcast without approval");
    decisionRow("stop: youtube not live, agent", StopPublish, 0, youtube, Ag, Aut, kStart, "lt", Deny, 0, youtube,
                "not publishing");

    // ---- Outside the table ---------------------------------------------------------------------
    decisionRow("unknown: id 19 from the operator", 19, 7, QStringLiteral("x"), Op, Sup, kStart, "", Deny, 7,
                QStringLiteral("x"), "unknown action");
    decisionRow("unknown: negative id", -1, 0, none, Op, Aut, kStart, "", Deny, 0, none, "unknown action");
}

void TestPolicyEngine::evaluate()
{
    QFETCH(qint32, type);
    QFETCH(qint32, value);
    QFETCH(QString, target);
    QFETCH(qint32, origin);
    QFETCH(QString, actor);
    QFETCH(qint32, mode);
    QFETCH(QString, switches);
    QFETCH(QString, state);

    StreamAction action;
    action.type = type;
    action.value = value;
    action.target = target;
    action.origin = origin;
    action.actor = actor;
    const PolicyDecision decision = evaluateAction(action, policyFrom(mode, switches), stateFrom(state));

    QFETCH(qint32, verdict);
    QTEST(decision.explanation, "explanation");
    QCOMPARE(verdictName(decision.verdict), verdictName(verdict));
    QTEST(decision.action.value, "outValue");
    QTEST(decision.action.target, "outTarget");
    QCOMPARE(decision.action.type, type);
}

void TestPolicyEngine::decisionKeepsReasonOriginAndActor()
{
    // The governor audits and queues the decision's action, not the request:
    // who asked and why must survive the copy, also through clamping.
    StreamAction action;
    action.type = ActionType::SetBitrate;
    action.value = 90000;
    action.reason = QStringLiteral("frame drops");
    action.origin = ActionOrigin::Rule;
    action.actor = QStringLiteral("rule:network");
    const PolicyDecision decision = evaluateAction(action, GovernancePolicy{}, BroadcastState{});
    QCOMPARE(decision.action.reason, action.reason);
    QCOMPARE(decision.action.origin, action.origin);
    QCOMPARE(decision.action.actor, action.actor);
    QCOMPARE(decision.action.value, 6000);

    // A fresh action is a harmless key-frame request from the operator.
    const StreamAction fresh;
    QCOMPARE(fresh.type, qint32(ActionType::RequestKeyframe));
    QCOMPARE(fresh.value, 0);
    QCOMPARE(fresh.origin, qint32(ActionOrigin::Operator));
    QVERIFY(fresh.target.isEmpty() && fresh.reason.isEmpty() && fresh.actor.isEmpty());
}

void TestPolicyEngine::browserSourceAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");

    QTest::addRow("https") << QStringLiteral("https://example.org/overlay") << true;
    QTest::addRow("https with surrounding blanks") << QStringLiteral("  https://example.org \n") << true;
    QTest::addRow("HTTPS in capitals") << QStringLiteral("HTTPS://example.org") << false;
    QTest::addRow("local file") << QStringLiteral("file:///home/me/overlay.html") << true;
    QTest::addRow("file on another host") << QStringLiteral("file://server/share/o.html") << false;
    QTest::addRow("localhost alone") << QStringLiteral("http://localhost") << true;
    QTest::addRow("localhost, port and path") << QStringLiteral("http://localhost:8080/alerts?x=1") << true;
    QTest::addRow("localhost, path") << QStringLiteral("http://localhost/") << true;
    QTest::addRow("localhost, query") << QStringLiteral("http://localhost?x=1") << true;
    QTest::addRow("localhost, fragment") << QStringLiteral("http://localhost#top") << true;
    QTest::addRow("localhost, empty port") << QStringLiteral("http://localhost:/") << true;
    QTest::addRow("localhost, at sign in the path") << QStringLiteral("http://localhost:8080/@me") << true;
    QTest::addRow("loopback alone") << QStringLiteral("http://127.0.0.1") << true;
    QTest::addRow("loopback with port") << QStringLiteral("http://127.0.0.1:3000") << true;
    QTest::addRow("localhost then a dot") << QStringLiteral("http://localhost.example.org") << false;
    QTest::addRow("localhost then a letter") << QStringLiteral("http://localhostx.org") << false;
    QTest::addRow("localhost then an at sign") << QStringLiteral("http://localhost@example.org") << false;
    QTest::addRow("loopback then a dot") << QStringLiteral("http://127.0.0.1.nip.io") << false;
    QTest::addRow("loopback then a digit") << QStringLiteral("http://127.0.0.10") << false;
    QTest::addRow("loopback then a letter") << QStringLiteral("http://127.0.0.1a") << false;
    QTest::addRow("port then user name") << QStringLiteral("http://localhost:80@example.org/") << false;
    QTest::addRow("empty port then user name") << QStringLiteral("http://127.0.0.1:@example.org") << false;
    QTest::addRow("port with a tab") << QStringLiteral("http://localhost:8\t0@example.org") << false;
    QTest::addRow("LOCALHOST in capitals") << QStringLiteral("http://LOCALHOST") << false;
    QTest::addRow("plain http elsewhere") << QStringLiteral("http://example.org") << false;
    QTest::addRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    QTest::addRow("empty") << QString() << false;
    QTest::addRow("2048 units") << (QStringLiteral("https://") + QString(2040, u'a')) << true;
    QTest::addRow("2049 units") << (QStringLiteral("https://") + QString(2041, u'a')) << false;
    QTest::addRow("2048 units after trimming") << (QStringLiteral("   https://") + QString(2040, u'a') + u' ') << true;
}

void TestPolicyEngine::browserSourceAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    QCOMPARE(isAllowedBrowserSourceAddress(address), allowed);

    // The decision for the operator follows the rule exactly.
    StreamAction action;
    action.type = ActionType::ShowBrowserSource;
    action.target = address;
    const PolicyDecision decision = evaluateAction(action, GovernancePolicy{}, BroadcastState{});
    QCOMPARE(decision.verdict, allowed ? qint32(Verdict::Allow) : qint32(Verdict::Deny));
}

void TestPolicyEngine::actionTypeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::addColumn<qint32>("type");

    const QStringList table = {
        "SetBitrate",          "SetMaxFps",     "RequestKeyframe",   "MaskScreen",        "UnmaskScreen",
        "RestartCapture",      "StartPublish",  "StopPublish",       "Rollback",          "SetResolution",
        "ShowCaption",         "ClearCaption",  "ShowBrowserSource", "HideBrowserSource", "SendTwitchChat",
        "ManageTwitchChannel", "YouTubeAction", "SetSceneOverlay",   "SaveReplay",
    };
    for (qint32 id = 0; id < table.size(); ++id)
        QTest::addRow("%s", qPrintable(table[id])) << table[id] << true << id;

    QTest::addRow("lower case") << QStringLiteral("savereplay") << true << qint32(ActionType::SaveReplay);
    QTest::addRow("upper case") << QStringLiteral("YOUTUBEACTION") << true << qint32(ActionType::YouTubeAction);
    QTest::addRow("mixed case") << QStringLiteral("sEtMaXfPs") << true << qint32(ActionType::SetMaxFps);
    QTest::addRow("leading blank") << QStringLiteral(" SetBitrate") << false << 0;
    QTest::addRow("trailing blank") << QStringLiteral("SetBitrate ") << false << 0;
    QTest::addRow("inner blank") << QStringLiteral("Set Bitrate") << false << 0;
    QTest::addRow("prefix only") << QStringLiteral("SetBit") << false << 0;
    QTest::addRow("empty") << QString() << false << 0;
    QTest::addRow("the unknown name") << QStringLiteral("Unknown") << false << 0;
    QTest::addRow("long s look-alike") << QStringLiteral("\u017FetBitrate") << false << 0;
    QTest::addRow("Kelvin sign look-alike")
        << QStringLiteral("RequestKeyframe").replace(u'K', QChar(0x212A)) << false << 0;
}

void TestPolicyEngine::actionTypeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    QFETCH(qint32, type);

    constexpr qint32 untouched = 12345;
    qint32 out = untouched;
    QCOMPARE(actionTypeFromName(name, out), found);
    QCOMPARE(out, found ? type : untouched);

    StreamAction action;
    action.type = ActionType::Rollback;
    QCOMPARE(actionTypeFromName(name, action), found);
    QCOMPARE(action.type, found ? type : qint32(ActionType::Rollback));
}

void TestPolicyEngine::everyIdRoundTripsThroughItsName()
{
    for (qint32 id = 0; id < ActionType::Count; ++id) {
        qint32 back = -1;
        QVERIFY2(actionTypeFromName(actionTypeName(id), back), qPrintable(actionTypeName(id)));
        QCOMPARE(back, id);
    }
    QCOMPARE(actionTypeName(-1), QStringLiteral("Unknown"));
    QCOMPARE(actionTypeName(ActionType::Count), QStringLiteral("Unknown"));
    QCOMPARE(actionTypeName(ActionType::SaveReplay), QStringLiteral("SaveReplay"));
}

void TestPolicyEngine::valueNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("name");

    QTest::addRow("mode 0") << "mode" << 0 << "observe";
    QTest::addRow("mode 1") << "mode" << 1 << "supervised";
    QTest::addRow("mode 2") << "mode" << 2 << "autonomous";
    QTest::addRow("mode 7") << "mode" << 7 << "autonomous";
    QTest::addRow("mode -1") << "mode" << -1 << "autonomous";
    QTest::addRow("origin 0") << "origin" << 0 << "operator";
    QTest::addRow("origin 1") << "origin" << 1 << "rule";
    QTest::addRow("origin 2") << "origin" << 2 << "agent";
    QTest::addRow("origin 3") << "origin" << 3 << "directed";
    QTest::addRow("origin 9") << "origin" << 9 << "agent";
    QTest::addRow("verdict 0") << "verdict" << 0 << "allow";
    QTest::addRow("verdict 1") << "verdict" << 1 << "needs-approval";
    QTest::addRow("verdict 2") << "verdict" << 2 << "deny";
    QTest::addRow("verdict 5") << "verdict" << 5 << "deny";
}

void TestPolicyEngine::valueNames()
{
    QFETCH(QString, kind);
    QFETCH(qint32, value);
    const std::function<QString(qint32)> nameOf = kind == u"mode"     ? modeName
                                                  : kind == u"origin" ? originName
                                                                      : verdictName;
    QTEST(nameOf(value), "name");
}

void TestPolicyEngine::keywords_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<bool>("found");

    const QStringList protectedWords = GovernancePolicy{}.protectedWindowKeywords;
    QTest::addRow("capitals in the title") << "KeePassXC - Passwords.kdbx" << QStringList{"keepass"} << true;
    QTest::addRow("starting list, two words") << "Export Private Key - Terminal" << protectedWords << true;
    QTest::addRow("starting list, harmless title") << "Visual Studio Code" << protectedWords << false;
    QTest::addRow("empty title") << "" << protectedWords << false;
    QTest::addRow("empty list") << "Online Banking" << QStringList{} << false;
    QTest::addRow("empty keywords skipped") << "anything at all" << QStringList{"", ""} << false;
    QTest::addRow("empty keyword beside a real one") << "My BANK account" << QStringList{"", "bank"} << true;
}

void TestPolicyEngine::keywords()
{
    QFETCH(QString, title);
    QFETCH(QStringList, keywords);
    QTEST(containsKeyword(title, keywords), "found");
}

void TestPolicyEngine::actionPlan_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("explanation");
    // One entry per action: "Type|value|target|reason".
    QTest::addColumn<QStringList>("actions");

    QTest::addRow("no braces") << "  Nothing to change right now.\n"
                               << "Nothing to change right now." << QStringList{};
    QTest::addRow("braces in the wrong order") << " } first, then { "
                                               << "} first, then {" << QStringList{};
    QTest::addRow("opening brace only") << "{ not closed"
                                        << "{ not closed" << QStringList{};
    QTest::addRow("not JSON between the braces") << "Plan: {oops} "
                                                 << "Plan: {oops}" << QStringList{};
    QTest::addRow("two objects are not one") << R"({"explanation":"a"} and {"actions":[]})"
                                             << R"({"explanation":"a"} and {"actions":[]})" << QStringList{};
    QTest::addRow("plan inside prose and a code fence")
        << "Sure!\n```json\n{\"explanation\":\"Drops are high\",\"actions\":[{\"type\":\"setbitrate\",\"value\":4500,"
           "\"reason\":\"drops\"}]}\n```\nDone."
        << "Drops are high" << QStringList{"SetBitrate|4500||drops"};
    QTest::addRow("unknown types skipped, case ignored")
        << R"({"explanation":"x","actions":[{"type":"Teleport","value":1},{"type":"savereplay"}]})"
        << "x" << QStringList{"SaveReplay|0||"};
    QTest::addRow("actions not an array") << R"({"explanation":"x","actions":{"type":"SaveReplay"}})"
                                          << "x" << QStringList{};
    QTest::addRow("elements that are not objects")
        << R"({"explanation":"x","actions":[42,"SaveReplay",null,{"type":"MaskScreen"}]})"
        << "x" << QStringList{"MaskScreen|0||"};
    QTest::addRow("type that is not text") << R"({"explanation":"x","actions":[{"type":3}]})"
                                           << "x" << QStringList{};
    QTest::addRow("explanation not text") << R"( {"explanation":5,"actions":[]} )"
                                          << R"({"explanation":5,"actions":[]})" << QStringList{};
    QTest::addRow("explanation missing") << R"({"actions":[{"type":"RequestKeyframe","reason":"smear"}]})"
                                         << R"({"actions":[{"type":"RequestKeyframe","reason":"smear"}]})"
                                         << QStringList{"RequestKeyframe|0||smear"};
    QTest::addRow("empty explanation is still text") << R"(x {"explanation":"","actions":[]})"
                                                     << "" << QStringList{};
    QTest::addRow("values that are not whole 32-bit numbers")
        << R"({"explanation":"v","actions":[{"type":"SetBitrate","value":4500.5},{"type":"SetBitrate","value":"4500"},)"
           R"({"type":"SetBitrate","value":2147483648},{"type":"SetBitrate","value":-2147483648},)"
           R"({"type":"SetBitrate","value":3e3},{"type":"SetBitrate","value":true}]})"
        << "v" << QStringList{"SetBitrate|0||",           "SetBitrate|0||",    "SetBitrate|0||",
                              "SetBitrate|-2147483648||", "SetBitrate|3000||", "SetBitrate|0||"};
    QTest::addRow("targets and reasons that are not text")
        << R"({"explanation":"t","actions":[{"type":"ShowCaption","target":5,"reason":["r"]},)"
           R"({"type":"StartPublish","target":"twitch","reason":"raid"}]})"
        << "t" << QStringList{"ShowCaption|0||", "StartPublish|0|twitch|raid"};
    QTest::addRow("text outside ASCII") << R"({"explanation":"Zu dunkel – heller","actions":[{"type":"ShowCaption",)"
                                           R"("target":"Grüße 👋"}]})"
                                        << QStringLiteral("Zu dunkel – heller")
                                        << QStringList{QStringLiteral("ShowCaption|0|Grüße 👋|")};
}

void TestPolicyEngine::actionPlan()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, actions);

    QString explanation = QStringLiteral("untouched");
    const QList<StreamAction> parsed = parseActionPlan(reply, &explanation);
    QTEST(explanation, "explanation");

    QStringList got;
    for (const StreamAction &action : parsed) {
        got << QStringLiteral("%1|%2|%3|%4")
                   .arg(actionTypeName(action.type), QString::number(action.value), action.target, action.reason);
        QCOMPARE(action.origin, qint32(ActionOrigin::Agent));
        QVERIFY(action.actor.isEmpty());
    }
    QCOMPARE(got, actions);

    // Callers that only want the actions pass no explanation target.
    QCOMPARE(parseActionPlan(reply).size(), parsed.size());
}

void TestPolicyEngine::policyJsonGolden()
{
    const QByteArray golden =
        R"({"aiDirector":false,"autonomousPublishing":false,"bitrateCeilingKbps":6000,"bitrateFloorKbps":1000,)"
        R"("frameDropRecovery":true,"maxFps":60,"minFps":5,"minScalePercent":50,"mode":"supervised",)"
        R"("networkAdaptation":true,"privacyProtection":"mandatory","product":"TavrelStream",)"
        R"("protectedWindowKeywords":["password","1password","bitwarden","keepass","vaultkin","bank","credential",)"
        R"("secret","token","private key"],"streamRecovery":true,"version":"0.1"})";
    const QJsonObject json = policyToJson(GovernancePolicy{});
    QCOMPARE(json.size(), 15);
    QCOMPARE(QJsonDocument(json).toJson(QJsonDocument::Compact), golden);
}

void TestPolicyEngine::policyJsonFollowsEachSwitch_data()
{
    // Each row changes one field of the starting policy; exactly that member
    // may change, which catches two fields written under each other's names.
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("expected");

    QTest::addRow("mode observe") << "mode" << QJsonValue("observe");
    QTest::addRow("mode autonomous") << "mode" << QJsonValue("autonomous");
    QTest::addRow("ceiling") << "bitrateCeilingKbps" << QJsonValue(12000);
    QTest::addRow("frame-drop recovery") << "frameDropRecovery" << QJsonValue(false);
    QTest::addRow("network adaptation") << "networkAdaptation" << QJsonValue(false);
    QTest::addRow("AI director") << "aiDirector" << QJsonValue(true);
    QTest::addRow("stream recovery") << "streamRecovery" << QJsonValue(false);
    QTest::addRow("autonomous publishing") << "autonomousPublishing" << QJsonValue(true);
}

void TestPolicyEngine::policyJsonFollowsEachSwitch()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, expected);

    GovernancePolicy policy;
    if (member == u"mode")
        policy.mode = expected.toString() == u"observe" ? GovernanceMode::Observe : GovernanceMode::Autonomous;
    else if (member == u"bitrateCeilingKbps")
        policy.bitrateCeilingKbps = expected.toInt();
    else if (member == u"frameDropRecovery")
        policy.frameDropRecovery = expected.toBool();
    else if (member == u"networkAdaptation")
        policy.networkAdaptation = expected.toBool();
    else if (member == u"aiDirector")
        policy.aiDirector = expected.toBool();
    else if (member == u"streamRecovery")
        policy.streamRecovery = expected.toBool();
    else if (member == u"autonomousPublishing")
        policy.autonomousPublishing = expected.toBool();

    QJsonObject want = policyToJson(GovernancePolicy{});
    want.insert(member, expected);
    QCOMPARE(policyToJson(policy), want);
}

QTEST_GUILESS_MAIN(TestPolicyEngine)
#include "tst_policyengine.moc"
