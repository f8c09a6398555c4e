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

#include <memory>

class AuditLog;
class GovernorClock;
class LearnedPreferences;
struct GovernorLinks;

// The governor's one road of a stream action: the policy engine decides it,
// then it runs at once on its linked object, waits in the pending list for
// the operator, or is only recorded; every decision is a line of the audit
// log. It also keeps what executed actions leave behind for later decisions:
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

    // Decide, then run, queue or refuse, and audit; the verdict, and in
    // `explanation` (when given) the policy's words as the audit has them.
    int submit(const StreamAction &action, QString *explanation = nullptr);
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
    bool execute(const StreamAction &action);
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
