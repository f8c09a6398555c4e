#pragma once

#include "actions/streamaction.h"
#include "governance/governancepolicy.h"
#include "governance/policyengine.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

class AuditLog;
class GovernorClock;
class LearnedPreferences;
class ReplayBuffer;
struct GovernorLinks;

// What a submitted action came to, once that is known: at once for most
// actions; for a SaveReplay whose clip is being written, when the writing
// has ended (the clip is saved or it failed).
struct ActionOutcome
{
    qint32 verdict = Verdict::Deny;
    bool applied = false;
    bool audited = false; // false: an equal request was already waiting, and no line was written
    QString auditText;    // the text of the decision's audit entry (redacted) when audited
};

// The governor's one road of a stream action: the policy engine decides it,
// then it runs at once on its linked object, waits in the pending list for
// the operator, or is only recorded; every decision is a line of the audit
// log, written once the outcome is known (a replay clip's when its writing
// has ended). It also keeps what executed actions leave behind for later decisions:
// the on-air texts the interface shows, the last known-good settings that
// Rollback restores, the bitrate last applied. The links, the policy, the
// clock and the telemetry are the Governor's, read here. GUI thread only.
class GovernorActions : public QObject
{
    Q_OBJECT

public:
    // Waiting actions beyond this are refused: an agent proposing in a loop
    // must not grow the list (and the panel) without end.
    static constexpr int kMaxPending = 50;

    GovernorActions(const GovernorLinks &links, const GovernancePolicy &policy,
                    const std::shared_ptr<const GovernorClock> &clock, const QVariantMap &telemetry,
                    LearnedPreferences &preferences, const QString &auditFilePath, QObject *parent = nullptr);
    ~GovernorActions() override;

    using OutcomeHandler = std::function<void(const ActionOutcome &)>;

    // Decide, then run, queue or refuse, and audit; the verdict, and in
    // `explanation` (when given) the policy's words as the audit has them.
    // `settled` (when given) is told the outcome once, at once or, for a
    // replay clip being written, when it is known; not at all should this
    // object go first.
    int submit(const StreamAction &action, QString *explanation = nullptr, OutcomeHandler settled = {});
    // An action that has taken effect already, off this thread (the privacy
    // rule's mask waits for nobody): decided on the broadcast as it was
    // before, with maskedBefore, and audited as submit would have; not run.
    void recordApplied(const StreamAction &action, bool maskedBefore);
    void approve(int id);
    void deny(int id);
    BroadcastState broadcastState() const;

    QVariantList pending() const;
    QVariantList audit() const;
    QString auditPath() const;
    const QHash<QString, int> &verdictCounts() const;
    void writeAction(const StreamAction &action, const QString &verdict, const QString &explanation, bool applied);
    // A policy line; no audit signal, as the panel lists actions only.
    void writePolicy(const QString &field, const QJsonObject &policy);
    // The audit's counts of repeated decisions that are due.
    void flushAuditRepeats();

    QString caption() const { return m_caption; }
    QString browserSource() const { return m_browserSource; }
    QString sceneOverlay() const { return m_sceneOverlay; }

    // The privacy rule lifts only a mask it set itself; an unmask by anyone
    // clears the claim.
    bool privacyRuleMasked() const { return m_privacyRuleMasked; }
    void setPrivacyRuleMasked(bool masked) { m_privacyRuleMasked = masked; }
    // 0 until a SetBitrate or Rollback reached the live encoder.
    qint32 lastAppliedBitrateKbps() const { return m_lastAppliedBitrateKbps; }
    bool knownGood() const { return m_knownGood; }
    qint32 knownGoodBitrateKbps() const { return m_knownGoodBitrateKbps; }
    // Takes the live encoder's bitrate and the capture's frame-rate cap as
    // the settings Rollback returns to.
    void recordKnownGood();

signals:
    void pendingChanged();
    void auditChanged();
    // The caption, the browser source or the scene overlay.
    void onAirChanged();

private:
    struct PendingAction
    {
        qint32 id = 0;
        StreamAction action; // as decided: clamped and normalised
        QString explanation;
    };

    PolicyDecision decide(const StreamAction &action) const;
    // Runs an allowed ("allow") or approved ("approved") action and writes
    // its audit line once its outcome is known; `settled` is told it then.
    void run(const StreamAction &action, const QString &verdict, const QString &explanation,
             const OutcomeHandler &settled);
    bool execute(const StreamAction &action);
    // Starts a clip; its line and `settled` wait until it is written, or
    // failed, or the buffer went away.
    void saveReplay(const StreamAction &action, const QString &verdict, const QString &explanation,
                    const OutcomeHandler &settled);
    // Writes the decision's line and tells `settled` what it came to; `code`
    // is the Verdict that `verdict` words ("approved" is an allow).
    void writeOutcome(const StreamAction &action, qint32 code, const QString &verdict, const QString &explanation,
                      bool applied, const OutcomeHandler &settled);
    bool startPublish(const QString &target);
    bool stopPublish(const QString &target);
    bool stopTwitch();  // false without a link
    bool stopYouTube(); // false without a link
    void setSceneOverlayTo(const QString &name);

    const GovernorLinks &m_links;
    const GovernancePolicy &m_policy;
    const std::shared_ptr<const GovernorClock> &m_clock;
    const QVariantMap &m_telemetry;
    LearnedPreferences &m_preferences;
    std::unique_ptr<AuditLog> m_auditLog;

    QList<PendingAction> m_pending; // oldest first
    qint32 m_nextPendingId = 1;

    QString m_caption;
    QString m_browserSource;
    QString m_sceneOverlay = QStringLiteral("none");

    qint32 m_lastAppliedBitrateKbps = 0;
    bool m_privacyRuleMasked = false;
    bool m_knownGood = false;
    qint32 m_knownGoodBitrateKbps = 0;
    qint32 m_knownGoodMaxFps = 0;
};
