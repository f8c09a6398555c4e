#pragma once

#include "governance/capturewatchdog.h"
#include "governance/governancepolicy.h"
#include "governance/networkadaptationrule.h"

#include <QByteArray>
#include <QObject>
#include <QVariantMap>

#include <memory>

class GovernorActions;
class GovernorAi;
class GovernorClock;
class GovernorSession;
class PrivacyWatch;
class QTimer;
struct GovernorLinks;

// The governor's 2-second tick: one measurement of the broadcast published as
// the telemetry map (the Governor's, written only here), the session
// figures, then the built-in rules in a fixed order (privacy, network
// adaptation, capture watchdog, AI cadence). The rules only submit actions;
// the policy engine decides them like any other. GUI thread only.
class GovernorTick : public QObject
{
    Q_OBJECT

public:
    GovernorTick(int intervalMs, const GovernorLinks &links, const GovernancePolicy &policy,
                 const std::shared_ptr<const GovernorClock> &clock, QVariantMap &telemetry, GovernorActions &actions,
                 GovernorSession &session, GovernorAi &aiRuns, QObject *parent = nullptr);

    void run();
    // The reference time of the next tick's rates.
    void setReferenceMs(qint64 monotonicMs) { m_lastTickMs = monotonicMs; }
    void stopTimer();
    void setProcDir(const QByteArray &procDir) { m_procDir = procDir; }
    // The operator set the quality by hand: the network rule no longer holds
    // it down and steps from there.
    void releaseQualityHold() { m_networkRule.releaseHold(); }
    // The capture link changed: the privacy rule watches the new one at once.
    void captureRelinked();

signals:
    void telemetryChanged();

private:
    void sampleTelemetry(double seconds, int *drops);
    void runPrivacyRule();
    void recordPrivacyOutcomes();
    void runNetworkAdaptation(int drops);
    void runWatchdog(int drops);

    const GovernorLinks &m_links;
    const GovernancePolicy &m_policy;
    const std::shared_ptr<const GovernorClock> &m_clock;
    QVariantMap &m_telemetry;
    GovernorActions &m_actions;
    GovernorSession &m_session;
    GovernorAi &m_aiRuns;

    QTimer *m_timer = nullptr;              // child
    PrivacyWatch *m_privacyWatch = nullptr; // child
    QByteArray m_procDir = QByteArrayLiteral("/proc/self");
    qint64 m_lastTickMs = 0; // monotonic
    qint64 m_previousShown = 0;
    qint64 m_previousEncoded = 0;
    qint64 m_previousBytes = 0;
    qint64 m_previousDrops = 0;
    NetworkAdaptationRule m_networkRule;
    CaptureWatchdog m_watchdog;
};
