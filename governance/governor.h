#pragma once

#include "capture/desktopduplicator.h"
#include "governance/capturewatchdog.h"
#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/youtubepublish.h"
#include "governance/governancepolicy.h"
#include "governance/learnedpreferences.h"
#include "governance/localai.h"
#include "governance/networkadaptationrule.h"
#include "platforms/twitchauth.h"
#include "governance/policyengine.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AuditLog;
class ForegroundWindow;
class GovernorClock;
class ObsWebSocket;
class QTimer;
class TwitchChannel;
class TwitchChat;
class YouTubeService;
// The meta-object of a pointer property needs its class complete, and the
// platform classes live in another library: moc includes them for its own file.
Q_MOC_INCLUDE("platforms/obswebsocket.h")
Q_MOC_INCLUDE("platforms/twitchchannel.h")
Q_MOC_INCLUDE("platforms/twitchchat.h")
Q_MOC_INCLUDE("platforms/youtubeservice.h")

// The obs-websocket server's, the Twitch channel's and the YouTube service's
// headers include this one; moc alone reads them here.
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
class Governor : public QObject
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
    // The platform links below are used through GovernorPeers: an object
    // without the members it calls counts as no link.
    Q_PROPERTY(QObject *twitchPublish READ twitchPublish WRITE setTwitchPublish NOTIFY wiringChanged FINAL)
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
    Q_PROPERTY(QString qualityPreset READ qualityPreset NOTIFY qualityPresetChanged FINAL)

public:
    static constexpr int kTickIntervalMs = 2000;
    // Waiting actions beyond this are refused: an agent proposing in a loop
    // must not grow the list (and the panel) without end.
    static constexpr int kMaxPending = 50;

    explicit Governor(QObject *parent = nullptr);
    ~Governor() override;

    DesktopDuplicator *capture() const { return m_capture; }
    void setCapture(DesktopDuplicator *capture);
    StreamEncoder *liveEncoder() const { return m_liveEncoder; }
    void setLiveEncoder(StreamEncoder *encoder);
    StreamServer *server() const { return m_server; }
    void setServer(StreamServer *server);
    LocalAi *ai() const { return m_ai; }
    void setAi(LocalAi *ai);
    ObsWebSocket *obs() const;
    void setObs(ObsWebSocket *obs);
    TwitchAuth *twitchAuth() const { return m_twitchAuth; }
    void setTwitchAuth(TwitchAuth *auth);
    QObject *twitchPublish() const { return m_twitchPublish; }
    void setTwitchPublish(QObject *publisher);
    TwitchChat *twitchChat() const;
    void setTwitchChat(TwitchChat *chat);
    TwitchChannel *twitchChannel() const;
    void setTwitchChannel(TwitchChannel *channel);
    YouTubeService *youtubeService() const;
    void setYoutubeService(YouTubeService *service);
    YouTubePublish *youtubePublish() const { return m_youtubePublish; }
    void setYoutubePublish(YouTubePublish *publisher);
    ReplayBuffer *replayBuffer() const { return m_replayBuffer; }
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
    bool aiAdvisor() const { return m_aiAdvisor; }
    void setAiAdvisor(bool on);
    bool aiDirector() const { return m_policy.aiDirector; }
    void setAiDirector(bool on);
    bool liveDirector() const { return m_liveDirector; }
    void setLiveDirector(bool on);

    QVariantMap telemetry() const { return m_telemetry; }
    QVariantList pending() const;
    QVariantList audit() const;
    QString explanation() const { return m_explanation; }
    bool advising() const { return m_advising; }
    QString auditPath() const;
    QString scene() const { return m_scene; }
    QString caption() const { return m_caption; }
    QString browserSource() const { return m_browserSource; }
    QString sceneOverlay() const { return m_sceneOverlay; }
    bool directing() const { return m_directingRequests > 0; }
    QString preferencesSummary() const { return m_preferences->summaryText(); }
    QString qualityPreset() const { return m_qualityPreset; }
    // The local AI's active model, as the session summary names it; empty
    // without a linked AI or a usable model.
    QString aiModel() const { return m_ai ? m_ai->activeModel() : QString(); }

    const GovernancePolicy &policy() const { return m_policy; }
    const LearnedPreferences &preferences() const { return *m_preferences; }
    // Action lines written this session, by verdict.
    const QHash<QString, int> &verdictCounts() const;

    // The one road of a stream action: decide, then run, queue or refuse, and
    // audit. Returns the verdict (0 allow, 1 needs approval, 2 deny); an
    // allowed action has run when this returns.
    int submit(const StreamAction &action);
    BroadcastState broadcastState() const;

    // The AI's tools in the chat-completions form, built afresh per call.
    QJsonArray toolDefinitions() const;
    // Answers one tool call of the local AI. Acting tools, obs_request
    // included, only hand stream actions to submit() with the caller's
    // origin and actor; a caller of origin agent (a run that has read viewer
    // chat) may only read through obs_request, and the reason of each of its
    // actions and refusals says it read chat. Never fails: every call gets a
    // value back.
    QJsonValue executeTool(const QString &name, const QJsonObject &arguments, qint32 origin, const QString &actor);

    Q_INVOKABLE QVariantList presetList() const;
    Q_INVOKABLE bool applyPreset(const QString &name);
    Q_INVOKABLE void direct(const QString &instruction);
    Q_INVOKABLE void directorPass();
    Q_INVOKABLE void forgetPreferences();
    Q_INVOKABLE void operatorAction(const QString &type, int value, const QString &target);
    Q_INVOKABLE void operatorAction(const QString &type, int value);
    Q_INVOKABLE void operatorAction(const QString &type);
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
    void setProcDirForTesting(const QByteArray &procDir) { m_procDir = procDir; }

    // Figures the tick keeps for the session summary.
    struct SessionStats
    {
        QDateTime startUtc;
        qint64 startMonotonicMs = 0; // the duration is measured on this clock
        int peakViewers = 0;
        double captureFpsSum = 0;
        int captureFpsSamples = 0;
        int lowestBitrateKbps = 0; // 0: none yet
        int lowestScalePercent = 100;
        int maskCount = 0;
        double maskedSeconds = 0;
        bool previousMasked = false;
        // Nothing sets these two: the governor holds no link to the recording
        // encoder or to the phone camera, so the summary always says false.
        bool recorded = false;
        bool phoneUsed = false;
        int toolCalls = 0;   // counted by the AI's tools
        int directCount = 0; // counted by the directed instructions
        bool finished = false;
    };
    const SessionStats &sessionStats() const { return m_session; }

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
    struct PendingAction
    {
        qint32 id = 0;
        StreamAction action; // as decided: clamped and normalised
        QString explanation;
    };

    // The per-user application-data folder, or the temporary folder when the
    // system names none; created when missing.
    static QString dataFolder();
    template <typename T> void relink(QPointer<T> &link, T *object);
    PolicyDecision decide(const StreamAction &action) const;
    bool execute(const StreamAction &action);
    bool startPublish(const QString &target);
    bool stopPublish(const QString &target);
    bool stopYouTube(); // false without a link
    void writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied);
    void recordPolicyEdit(const QString &field);
    void refuseUnknown(const QString &explanation);
    void setSceneOverlayTo(const QString &name);

    void sampleTelemetry(double seconds, int *drops);
    void updateSessionStats(double seconds);
    void runPrivacyRule(bool mayUnmask);
    void runNetworkAdaptation(int drops);
    void runWatchdog(int drops);
    void runCadence();
    void recordKnownGood();

    bool aiUsable() const;
    void abandonAiRequests();
    using AiFinish = void (Governor::*)(const QString &model, const QString &text, bool ok);
    void askModel(const QStringList &promptLines, bool includeScreen, AiFinish finish);
    void finishAdvisor(const QString &model, const QString &text, bool ok);
    void finishDirectorPass(const QString &model, const QString &text, bool ok);
    void finishDirected(const QString &instruction, const QString &text, bool ok, int toolCalls);
    void submitPlan(QList<StreamAction> plan, const QString &actor, const QString &defaultReason);
    QJsonValue proposeAction(const QJsonObject &arguments, qint32 origin, const QString &actor);
    QJsonValue obsRequest(const QJsonObject &arguments, qint32 origin, const QString &actor);
    QJsonObject recentChat(int count) const;
    QJsonArray recentAudit(int count) const;

    QPointer<DesktopDuplicator> m_capture;
    QPointer<StreamEncoder> m_liveEncoder;
    QPointer<StreamServer> m_server;
    QPointer<LocalAi> m_ai;
    QPointer<ObsWebSocket> m_obs;
    QPointer<TwitchAuth> m_twitchAuth;
    QPointer<QObject> m_twitchPublish;
    QPointer<TwitchChat> m_twitchChat;
    QPointer<TwitchChannel> m_twitchChannel;
    QPointer<YouTubeService> m_youtubeService;
    QPointer<YouTubePublish> m_youtubePublish;
    QPointer<ReplayBuffer> m_replayBuffer;

    GovernancePolicy m_policy;
    bool m_aiAdvisor = false;
    bool m_liveDirector = false;
    QList<PendingAction> m_pending; // oldest first
    qint32 m_nextPendingId = 1;
    std::unique_ptr<AuditLog> m_auditLog;
    LearnedPreferences *m_preferences = nullptr; // child

    QString m_explanation;
    bool m_advising = false;
    // Director passes and directed instructions share `directing`; it stays
    // true until the last of them has ended.
    int m_directingRequests = 0;
    bool m_directorPassRunning = false; // at most one director pass at a time
    // Raised whenever the AI link changes or its object goes: replies of
    // requests made before belong to nobody and are dropped.
    int m_aiGeneration = 0;
    QMetaObject::Connection m_aiGone;
    QString m_scene;
    QString m_caption;
    QString m_browserSource;
    QString m_sceneOverlay = QStringLiteral("none");
    QString m_qualityPreset = QStringLiteral("Custom");

    qint32 m_lastAppliedBitrateKbps = 0; // 0 until a SetBitrate or Rollback reached the live encoder
    bool m_privacyRuleMasked = false;
    bool m_knownGood = false;
    qint32 m_knownGoodBitrateKbps = 0;
    qint32 m_knownGoodMaxFps = 0;

    std::shared_ptr<const GovernorClock> m_clock;
    QTimer *m_tickTimer = nullptr;
    ForegroundWindow *m_foreground = nullptr; // child
    QVariantMap m_telemetry;
    QByteArray m_procDir = QByteArrayLiteral("/proc/self");
    qint64 m_lastTickMs = 0; // monotonic
    qint64 m_previousShown = 0;
    qint64 m_previousEncoded = 0;
    qint64 m_previousBytes = 0;
    qint64 m_previousDrops = 0;
    NetworkAdaptationRule m_networkRule;
    CaptureWatchdog m_watchdog;
    int m_advisorTicks = 0;
    int m_directorTicks = 0;
    SessionStats m_session;
};
