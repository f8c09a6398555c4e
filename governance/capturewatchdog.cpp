/*
 * Runs the restart-and-rollback state machine one reading at a time. Healthy readings clear the
 * restart counters and, after kHealthyTicksForKnownGood of them without drops or lowered quality,
 * report known-good. Unhealthy readings submit restarts through the caller's Submit with doubling
 * pauses, then a single rollback.
 */
#include "governance/capturewatchdog.h"

namespace {

constexpr int kUnhealthyTicksBeforeRestart = 2;
constexpr int kHealthyTicksForKnownGood = 15;

StreamAction recoveryAction(qint32 type, const QString &reason)
{
    StreamAction action;
    action.type = type;
    action.reason = reason;
    action.origin = ActionOrigin::Rule;
    action.actor = QStringLiteral("rule:recovery");
    return action;
}

} // namespace

bool CaptureWatchdog::isFault(DesktopDuplicator::State state)
{
    using State = DesktopDuplicator::State;
    return state == State::OpenFailed || state == State::AccessLost || state == State::ReadFailed;
}

bool CaptureWatchdog::isUnhealthy(DesktopDuplicator::State state)
{
    return isFault(state) || state == DesktopDuplicator::State::Stopped;
}

bool CaptureWatchdog::step(const Reading &r, const Submit &submit)
{
    if (!isUnhealthy(r.state)) {
        m_unhealthyTicks = 0;
        m_restartRetries = 0;
        m_nextRetryAtMs = 0;
        m_healthyTicks += 1;
        // While drops go on, the record is tried again on every tick.
        if (m_healthyTicks >= kHealthyTicksForKnownGood && r.drops == 0 && !r.qualityLowered) {
            // Restarts the count, so the next known-good record needs another 15 healthy ticks.
            m_healthyTicks = 0;
            return true;
        }
        return false;
    }

    m_unhealthyTicks += 1;
    if (m_unhealthyTicks >= kUnhealthyTicksBeforeRestart && m_restartRetries < kMaxRestarts &&
        r.nowMs >= m_nextRetryAtMs) {
        const StreamAction restart =
            recoveryAction(ActionType::RestartCapture,
                           QStringLiteral("capture unhealthy (%1), retry %2/%3")
                               .arg(r.status, QString::number(m_restartRetries + 1), QString::number(kMaxRestarts)));
        // A queued or refused restart sets no back-off: it is asked again next tick.
        if (submit(restart) == 0) {
            // Only an allowed restart counts. With a 2000 ms first pause, retries 0 to 4 wait
            // 2000, 4000, 8000, 16000 and 32000 ms.
            m_nextRetryAtMs = r.nowMs + (m_firstBackOffMs << m_restartRetries);
            m_restartRetries += 1;
        }
    }
    // Equality with kRollbackTick fires the rollback once per unhealthy run, and only when a
    // known-good configuration exists.
    if (m_restartRetries == kMaxRestarts && r.knownGood && m_unhealthyTicks == kRollbackTick)
        submit(recoveryAction(ActionType::Rollback,
                              QStringLiteral("retries exhausted: restoring last known-good configuration")));
    // Any unhealthy reading restarts the healthy count.
    m_healthyTicks = 0;
    return false;
}
