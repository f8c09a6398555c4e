#pragma once

#include "actions/actiongate.h"
#include "ai/localai.h"
#include "capture/desktopduplicator.h"
#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/twitchpublish.h"
#include "delivery/youtubepublish.h"
#include "governance/governancepolicy.h"
#include "governance/governoractions.h"
#include "governance/governorlinks.h"
#include "governance/governorsession.h"
#include "governance/learnedpreferences.h"
#include "governance/policyengine.h"
#include "platforms/twitchauth.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class GovernorAi;
class GovernorClock;
class GovernorTick;
class GovernorTools;
class ObsWebSocket;
class TwitchChannel;
class TwitchChat;
class YouTubeService;
// The meta-object of a pointer property needs its class complete, and the
// platform classes live in another library: moc includes them for its own file.
Q_MOC_INCLUDE("platforms/obswebsocket.h")
Q_MOC_INCLUDE("platforms/twitchchannel.h")
Q_MOC_INCLUDE("platforms/twitchchat.h")
Q_MOC_INCLUDE("platforms/youtubeservice.h")

// moc alone needs the platform services' whole types; the rest of this header
// does with their names.
Q_MOC_INCLUDE("platforms/obswebsocket.h")
Q_MOC_INCLUDE("platforms/twitchchannel.h")
Q_MOC_INCLUDE("platforms/twitchchat.h")
Q_MOC_INCLUDE("platforms/youtubeservice.h")

// The broadcast governor: the one road of every stream action. Whoever asks
// (the operator's controls, the built-in rules of the 2-second tick, quality
// presets, the local AI, remote-control clients, the platform services), the
// policy engine decides; an allowed action runs at once on its target object,
// one that needs approval waits in `pending` for the operator, a refused one
// is only recorded. Every decision goes to the audit log. The tick also
// publishes the telemetry and runs the privacy rule, network adaptation and
// the capture watchdog. GUI thread only; the linked objects are never owned.
//
// The Governor is the face of the parts that do this work: GovernorActions
// decides, runs and audits, GovernorTick measures and runs the rules,
// GovernorAi runs the advisor, the director and directed instructions with
// GovernorTools, GovernorSession keeps the session's figures and reports.
// What two of them read (the links, the policy, the clock, the telemetry)
// is held here and handed to each by reference.
class Governor : public ActionGate
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *capture READ capture WRITE setCapture NOTIFY wiringChanged FINAL)
    Q_PROPERTY(StreamEncoder *liveEncoder READ liveEncoder WRITE setLiveEncoder NOTIFY wiringChanged FINAL)
    Q_PROPERTY(StreamServer *server READ server WRITE setServer NOTIFY wiringChanged FINAL)
    // The local AI of the advisor, the live director and directed instructions.
    Q_PROPERTY(LocalAi *ai READ ai WRITE setAi NOTIFY wiringChanged FINAL)
    // The obs-websocket server; held only. Typed: QML refuses any other object.
    Q_PROPERTY(ObsWebSocket *obs READ obs WRITE setObs NOTIFY wiringChanged FINAL)
    // The Twitch sign-in; held only.
    Q_PROPERTY(TwitchAuth *twitchAuth READ twitchAuth WRITE setTwitchAuth NOTIFY wiringChanged FINAL)
    // Typed, as the Twitch channel below: its executeApproved is no
    // meta-object member, so that QML cannot call it past the governor.
    Q_PROPERTY(YouTubeService *youtubeService READ youtubeService WRITE setYoutubeService NOTIFY wiringChanged FINAL)
    // Called directly: start, stop, publishing, ingestName, packetsSent.
    Q_PROPERTY(TwitchPublish *twitchPublish READ twitchPublish WRITE setTwitchPublish NOTIFY wiringChanged FINAL)
    // Typed: their sendChatMessage and executeApproved are no meta-object
    // members, so that QML cannot call them.
    Q_PROPERTY(TwitchChat *twitchChat READ twitchChat WRITE setTwitchChat NOTIFY wiringChanged FINAL)
    Q_PROPERTY(TwitchChannel *twitchChannel READ twitchChannel WRITE setTwitchChannel NOTIFY wiringChanged FINAL)
    // Called directly: start, stop, publishing, packetsSent.
    Q_PROPERTY(YouTubePublish *youtubePublish READ youtubePublish WRITE setYoutubePublish NOTIFY wiringChanged FINAL)
    Q_PROPERTY(ReplayBuffer *replayBuffer READ replayBuffer WRITE setReplayBuffer NOTIFY wiringChanged FINAL)
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY policyChanged FINAL)
    Q_PROPERTY(int bitrateCeilingKbps READ bitrateCeilingKbps WRITE setBitrateCeilingKbps NOTIFY policyChanged FINAL)
    Q_PROPERTY(bool frameDropRecovery READ frameDropRecovery WRITE setFrameDropRecovery NOTIFY policyChanged FINAL)
    Q_PROPERTY(bool networkAdaptation READ networkAdaptation WRITE setNetworkAdaptation NOTIFY policyChanged FINAL)
    Q_PROPERTY(bool streamRecovery READ streamRecovery WRITE setStreamRecovery NOTIFY policyChanged FINAL)
    Q_PROPERTY(
        bool autonomousPublishing READ autonomousPublishing WRITE setAutonomousPublishing NOTIFY policyChanged FINAL)
    Q_PROPERTY(bool aiAdvisor READ aiAdvisor WRITE setAiAdvisor NOTIFY policyChanged FINAL)
    Q_PROPERTY(QVariantMap telemetry READ telemetry NOTIFY telemetryChanged FINAL)
    Q_PROPERTY(QVariantList pending READ pending NOTIFY pendingChanged FINAL)
    Q_PROPERTY(QVariantList audit READ audit NOTIFY auditChanged FINAL)
    Q_PROPERTY(QString explanation READ explanation NOTIFY explanationChanged FINAL)
    Q_PROPERTY(bool advising READ advising NOTIFY explanationChanged FINAL)
    Q_PROPERTY(QString auditPath READ auditPath CONSTANT FINAL)
    Q_PROPERTY(bool aiDirector READ aiDirector WRITE setAiDirector NOTIFY policyChanged FINAL)
    Q_PROPERTY(bool liveDirector READ liveDirector WRITE setLiveDirector NOTIFY directorChanged FINAL)
    Q_PROPERTY(QString scene READ scene NOTIFY directorChanged FINAL)
    Q_PROPERTY(QString caption READ caption NOTIFY directorChanged FINAL)
    Q_PROPERTY(QString browserSource READ browserSource NOTIFY directorChanged FINAL)
    Q_PROPERTY(QString sceneOverlay READ sceneOverlay NOTIFY directorChanged FINAL)
    Q_PROPERTY(bool directing READ directing NOTIFY directorChanged FINAL)
    Q_PROPERTY(QString preferencesSummary READ preferencesSummary NOTIFY preferencesChanged FINAL)
    // Empty unless the preferences file is refused or cannot be saved: why.
    Q_PROPERTY(QString preferencesStatus READ preferencesStatus NOTIFY preferencesChanged FINAL)
    Q_PROPERTY(QString qualityPreset READ qualityPreset NOTIFY qualityPresetChanged FINAL)
    // Whether the privacy rule can read the window in front on this desktop
    // (X11, sway); GNOME and KDE on Wayland keep it from every program.
    Q_PROPERTY(bool privacyRuleSeesWindows READ privacyRuleSeesWindows CONSTANT FINAL)

public:
    static constexpr int kTickIntervalMs = 2000;
    static constexpr int kMaxPending = GovernorActions::kMaxPending;
    // The tick of governors made from now on: kTickIntervalMs, or what
    // TAVREL_TEST_GOVERNOR_TICK_MS says (100 to 2000), so that a test of the
    // program sees the rules' tick counts and pauses in a fraction of the time.
    static int tickIntervalMs();

    explicit Governor(QObject *parent = nullptr);
    ~Governor() override;

    DesktopDuplicator *capture() const { return m_links.capture; }
    void setCapture(DesktopDuplicator *capture);
    StreamEncoder *liveEncoder() const { return m_links.liveEncoder; }
    void setLiveEncoder(StreamEncoder *encoder);
    StreamServer *server() const { return m_links.server; }
    void setServer(StreamServer *server);
    LocalAi *ai() const { return m_links.ai; }
    void setAi(LocalAi *ai);
    ObsWebSocket *obs() const;
    void setObs(ObsWebSocket *obs);
    TwitchAuth *twitchAuth() const { return m_links.twitchAuth; }
    void setTwitchAuth(TwitchAuth *auth);
    TwitchPublish *twitchPublish() const { return m_links.twitchPublish; }
    void setTwitchPublish(TwitchPublish *publisher);
    TwitchChat *twitchChat() const;
    void setTwitchChat(TwitchChat *chat);
    TwitchChannel *twitchChannel() const;
    void setTwitchChannel(TwitchChannel *channel);
    YouTubeService *youtubeService() const;
    void setYoutubeService(YouTubeService *service);
    YouTubePublish *youtubePublish() const { return m_links.youtubePublish; }
    void setYoutubePublish(YouTubePublish *publisher);
    ReplayBuffer *replayBuffer() const { return m_links.replayBuffer; }
    void setReplayBuffer(ReplayBuffer *buffer);

    int mode() const { return m_policy.mode; }
    void setMode(int mode); // clamped to 0..2
    int bitrateCeilingKbps() const { return m_policy.bitrateCeilingKbps; }
    void setBitrateCeilingKbps(int kbps); // floor..50000
    bool frameDropRecovery() const { return m_policy.frameDropRecovery; }
    void setFrameDropRecovery(bool on);
    bool networkAdaptation() const { return m_policy.networkAdaptation; }
    void setNetworkAdaptation(bool on);
    bool streamRecovery() const { return m_policy.streamRecovery; }
    void setStreamRecovery(bool on);
    bool autonomousPublishing() const { return m_policy.autonomousPublishing; }
    void setAutonomousPublishing(bool on);
    bool aiAdvisor() const;
    void setAiAdvisor(bool on);
    bool aiDirector() const { return m_policy.aiDirector; }
    void setAiDirector(bool on);
    bool liveDirector() const;
    void setLiveDirector(bool on);

    QVariantMap telemetry() const override { return m_telemetry; }
    QVariantList pending() const { return m_actions->pending(); }
    QVariantList audit() const { return m_actions->audit(); }
    QString explanation() const;
    bool advising() const;
    QString auditPath() const { return m_actions->auditPath(); }
    QString scene() const;
    QString caption() const { return m_actions->caption(); }
    QString browserSource() const { return m_actions->browserSource(); }
    QString sceneOverlay() const override { return m_actions->sceneOverlay(); }
    bool directing() const;
    QString preferencesSummary() const { return m_preferences->summaryText(); }
    QString preferencesStatus() const { return m_preferences->status(); }
    QString qualityPreset() const { return m_qualityPreset; }
    static bool privacyRuleSeesWindows();
    // The local AI's active model, as the session summary names it; empty
    // without a linked AI or a usable model.
    QString aiModel() const { return m_links.ai ? m_links.ai->activeModel() : QString(); }

    const GovernancePolicy &policy() const { return m_policy; }
    const LearnedPreferences &preferences() const { return *m_preferences; }
    // Action lines written this session, by verdict.
    const QHash<QString, int> &verdictCounts() const { return m_actions->verdictCounts(); }

    // The one road of a stream action: decide, then run, queue or refuse, and
    // audit. Returns the verdict (0 allow, 1 needs approval, 2 deny); an
    // allowed action has run when this returns.
    int submit(const StreamAction &action) override;
    BroadcastState broadcastState() const;

    // The AI's tools in the chat-completions form, built afresh per call.
    QJsonArray toolDefinitions() const;
    // Answers one tool call of the local AI. Acting tools, obs_request
    // included, only hand stream actions to submit() with the caller's
    // origin and actor; a caller of origin agent (a run that has read viewer
    // chat) may only read through obs_request, and the reason of each of its
    // actions and refusals says it read chat. Never fails: every call gets a
    // value back through `answer`, once: at once, or for a proposal whose
    // outcome takes time (a replay clip being written) when it is known.
    void executeTool(const QString &name, const QJsonObject &arguments, qint32 origin, const QString &actor,
                     const LocalAi::ToolAnswer &answer);

    Q_INVOKABLE QVariantList presetList() const;
    Q_INVOKABLE bool applyPreset(const QString &name);
    Q_INVOKABLE void direct(const QString &instruction);
    Q_INVOKABLE void directorPass();
    Q_INVOKABLE void forgetPreferences();
    Q_INVOKABLE void operatorAction(const QString &type, int value, const QString &target) override;
    Q_INVOKABLE void operatorAction(const QString &type, int value);
    Q_INVOKABLE void operatorAction(const QString &type);
    // The operator's action, for a control that tells the operator where
    // they acted what became of it: {"verdict": "allow", "needs-approval" or
    // "deny"; "explanation": the policy's words, as the audit has them}.
    Q_INVOKABLE QVariantMap tryOperatorAction(const QString &type, int value, const QString &target);
    Q_INVOKABLE void auditRefusal(const QString &request, qint32 origin, const QString &actor, const QString &reason,
                                  const QString &explanation) override;
    Q_INVOKABLE void approve(int id);
    Q_INVOKABLE void deny(int id);
    Q_INVOKABLE void askAdvisor();
    Q_INVOKABLE QString exportPolicy() const;
    Q_INVOKABLE void tick();

    // The session in one record, as "last_session.json" and the health report carry it.
    Q_INVOKABLE QJsonObject sessionSummary() const;
    // Ends the session (also at the application's quit): a session of 30 s
    // or more leaves its summary in "last_session.json"; a later call does nothing.
    Q_INVOKABLE void finishSession();
    // One row of the current telemetry in the soak log; the file's path, or
    // empty when it cannot be written. Minute mark 0 starts the file anew
    // unless startAnewAtZero is false: a soak run's later rows at minute 0
    // must not erase its first.
    Q_INVOKABLE QString appendSoakRow(int minuteMark, bool startAnewAtZero = true);
    // Judges the session and writes it as an HTML page; the page's absolute
    // path, or empty when it cannot be written.
    Q_INVOKABLE QString writeHealthReport();

    // Test seams: another clock (resets the tick's reference time and the
    // session start), and a stopped timer so that only explicit tick() calls run.
    void setClock(std::shared_ptr<const GovernorClock> clock);
    void stopTickTimerForTesting();
    // Another folder in place of /proc/self for the process figures.
    void setProcDirForTesting(const QByteArray &procDir);

    // Figures the tick and the AI runs keep for the session summary.
    using SessionStats = GovernorSession::Stats;
    const SessionStats &sessionStats() const { return m_session->stats(); }

signals:
    void wiringChanged();
    void policyChanged();
    void telemetryChanged();
    void pendingChanged();
    void auditChanged();
    void explanationChanged();
    void directorChanged();
    void preferencesChanged();
    void qualityPresetChanged();

private:
    template <typename T> void relink(QPointer<T> &link, T *object);
    void recordPolicyEdit(const QString &field);
    void refuseUnknown(const QString &explanation);

    // Read by the parts, written only here (the telemetry by the tick).
    GovernorLinks m_links;
    GovernancePolicy m_policy;
    std::shared_ptr<const GovernorClock> m_clock;
    QVariantMap m_telemetry;
    LearnedPreferences *m_preferences = nullptr; // child
    QMetaObject::Connection m_aiGone;
    QString m_qualityPreset = QStringLiteral("Custom");

    // Declared after what they read, so that they go first.
    std::unique_ptr<GovernorActions> m_actions;
    std::unique_ptr<GovernorSession> m_session;
    std::unique_ptr<GovernorTools> m_tools;
    std::unique_ptr<GovernorAi> m_aiRuns;
    std::unique_ptr<GovernorTick> m_tick;
};
